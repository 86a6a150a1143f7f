#include "RestartInterpreter.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandFileReader.h"
#include "RestartCommand.h"
#include "platform/Process.h"

namespace {

constexpr const char* kLauncherProgram = "./Launcher.exe"; // from the current directory only

// A directory opens for reading on POSIX but not on Windows: it counts as unopenable here.
std::FILE* OpenCommandFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "r");
    if (!file)
        ::close(fd);
    return file;
}

} // namespace

int RestartInterpreter::Run(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        std::fputs("Usage: FileContainingCommands\n", m_out);
        std::fflush(m_out);
        return 1;
    }
    const std::string& path = args.front();
    std::FILE* file = OpenCommandFile(path);
    if (!file) {
        std::fprintf(m_out, "Error: Cannot open %s\n", path.c_str());
        std::fflush(m_out);
        return 1;
    }

    CommandFileReader reader(file);
    std::string line;
    if (!reader.ReadLine(line)) {
        std::fclose(file);
        return 1;
    }

    bool deleteAtEnd = false;
    while (!line.empty()) {
        const RestartCommand command = ParseRestartCommand(line);
        switch (command.kind) {
        case RestartCommand::Sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(command.sleepMilliseconds));
            break;
        case RestartCommand::DeleteThisFile:
            deleteAtEnd = true;
            break;
        case RestartCommand::CreateProcess: {
            platform::StartOptions options;
            options.newSession = true; // stands in for a console of its own
            std::fflush(m_out);
            if (!platform::StartProcess(command.text, options)) {
                std::fclose(file);
                return 1;
            }
            break;
        }
        case RestartCommand::Shell: {
            std::fflush(m_out);
            // The command's own failure is not ours: the following commands still run.
            [[maybe_unused]] const int status = std::system(command.text.c_str());
            break;
        }
        }
        if (!reader.ReadLine(line))
            break;
    }
    std::fclose(file);

    // Whether the launcher starts is not looked at: the restarter's work is done either way.
    platform::StartOptions options;
    options.newSession = true;
    std::fflush(m_out);
    platform::StartProcess(std::vector<std::string>{kLauncherProgram}, options);

    if (deleteAtEnd)
        std::remove(path.c_str());
    return 0;
}

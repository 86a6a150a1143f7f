#include "RestartInterpreter.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "CommandFileReader.h"
#include "RestartCommand.h"
#include "platform/Process.h"
#include "platform/RegularFile.h"

namespace {

constexpr const char* kLauncherProgram = "./Launcher.exe"; // from the current directory only

// Only a regular file is a command file: a directory or a FIFO (which would block the read)
// counts as one that cannot be opened.
std::FILE* OpenCommandFile(const std::string& path)
{
    const platform::Result<int> fd = platform::OpenRegularFile(path);
    if (!fd)
        return nullptr;
    std::FILE* file = ::fdopen(fd.Value(), "r");
    if (!file)
        ::close(fd.Value());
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
    CommandFileReader::Outcome outcome = reader.ReadLine(line);
    if (outcome == CommandFileReader::Outcome::End) {
        std::fclose(file);
        return 1;
    }

    bool deleteAtEnd = false;
    for (; outcome != CommandFileReader::Outcome::End; outcome = reader.ReadLine(line)) {
        if (outcome == CommandFileReader::Outcome::TooLong) {
            // Not run, not cut into pieces: the lines after it still run.
            std::fprintf(m_out, "Error: Line %d of %s is longer than %zu bytes and was not run\n",
                         reader.LineNumber(), path.c_str(), CommandFileReader::kMaxLineBytes);
            continue;
        }
        if (line.empty())
            break;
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

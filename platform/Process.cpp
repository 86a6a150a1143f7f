#include "Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Paths.h"

extern char** environ;

namespace platform {

namespace {

bool IsSeparatorBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The ANSI code page (GBK) starts a double-byte character with 0x81 to 0xFE.
bool IsAnsiLeadByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x81 && u <= 0xfe;
}

bool EndsWithExe(std::string_view name)
{
    if (name.size() <= 4)
        return false;
    std::string_view tail = name.substr(name.size() - 4);
    for (size_t i = 0; i < 4; ++i) {
        const char c = (tail[i] >= 'A' && tail[i] <= 'Z') ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
        if (c != ".exe"[i])
            return false;
    }
    return true;
}

bool IsExecutableFile(const std::filesystem::path& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The name as written, then (off Windows) without its ".exe".
std::filesystem::path FindIn(const std::filesystem::path& dir, std::string_view name)
{
    const std::filesystem::path exact = dir / std::string(name);
    if (IsExecutableFile(exact))
        return exact;
    if (EndsWithExe(name)) {
        const std::filesystem::path bare = dir / std::string(name.substr(0, name.size() - 4));
        if (IsExecutableFile(bare))
            return bare;
    }
    return {};
}

bool ReadAll(int fd, void* buffer, size_t size, size_t& got)
{
    got = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Runs in the forked child, so only async-signal-safe calls: report errno and end.
[[noreturn]] void FailChild(int reportFd)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine)
{
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = commandLine.size();
    // A double-byte character is copied whole: its second byte may be a backslash or a quote and
    // is then neither an escape nor a quote.
    const auto copyCharacter = [&](std::string& to) {
        to += commandLine[i++];
        if (IsAnsiLeadByte(commandLine[i - 1]) && i < n)
            to += commandLine[i++];
    };
    while (i < n && IsSeparatorBlank(commandLine[i]))
        ++i;
    if (i == n)
        return args;

    // The program name knows no escapes: every quote toggles the grouping and is dropped, and a
    // backslash is itself (a path may end in one).
    std::string program;
    for (bool quoted = false; i < n && (quoted || !IsSeparatorBlank(commandLine[i]));) {
        if (commandLine[i] == '"') {
            quoted = !quoted;
            ++i;
        } else {
            copyCharacter(program);
        }
    }
    args.push_back(std::move(program));

    while (true) {
        while (i < n && IsSeparatorBlank(commandLine[i]))
            ++i;
        if (i == n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !IsSeparatorBlank(commandLine[i]))) {
            if (commandLine[i] == '\\') {
                size_t slashes = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (commandLine[i] == '"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            copyCharacter(arg);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::filesystem::path FindProgram(std::string_view name)
{
    if (name.empty())
        return {};
    std::error_code ec;
    if (name.find_first_of("/\\") != std::string_view::npos) {
        const std::filesystem::path given = NativePath(name);
        const std::filesystem::path found = FindIn(given.parent_path(), given.filename().string());
        return found.empty() ? found : std::filesystem::absolute(found, ec);
    }
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) {
        if (auto found = FindIn(here, name); !found.empty())
            return found;
    }
    const char* pathVariable = std::getenv("PATH");
    std::string_view dirs = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the current directory, which was tried first already.
        if (!dir.empty()) {
            if (auto found = FindIn(std::filesystem::path(std::string(dir)), name); !found.empty())
                return std::filesystem::absolute(found, ec);
        }
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return {};
}

bool StartProcess(std::string_view commandLine, const StartOptions& options)
{
    return StartProcess(SplitCommandLine(commandLine), options);
}

// Hand-written over fork rather than posix_spawn: the double fork hands the program to init,
// so a long-lived caller never has to reap it, and the CLOEXEC pipe reports a failed exec.
bool StartProcess(const std::vector<std::string>& argv, const StartOptions& options)
{
    if (argv.empty())
        return false;
    const std::filesystem::path program = FindProgram(argv.front());
    if (program.empty())
        return false;

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    const std::string programPath = program.string();
    const std::string workingDirectory = options.workingDirectory.string();
    std::vector<char*> childArgv;
    childArgv.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        childArgv.push_back(const_cast<char*>(arg.c_str()));
    childArgv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;

    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t child = ::fork();
        if (child < 0)
            FailChild(report[1]);
        if (child > 0)
            ::_exit(0);

        if (options.newSession && ::setsid() < 0)
            FailChild(report[1]);
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
            FailChild(report[1]);
        if (options.discardOutput) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
                FailChild(report[1]);
            if (null > STDERR_FILENO)
                ::close(null);
        }
        // The caller's blocked or ignored signals must not carry over into the new program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        // Like Windows handles, the caller's files are not the new program's business.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(programPath.c_str(), childArgv.data(), environ);
        FailChild(report[1]);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int childError = 0;
    size_t got = 0;
    const bool readOk = ReadAll(report[0], &childError, sizeof childError, got);
    ::close(report[0]);
    // A report means exec (or what comes before it) failed; end of file means exec succeeded.
    return readOk && got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace platform

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

#include "Commands.h"
#include "autopatcher/client/FetchSession.h"

namespace {

int Usage(const char* why)
{
    std::fprintf(
        stderr,
        "autopatch fetch: %s\nusage: autopatch fetch --app NAME --host HOST --port PORT [--verify] DIR\n",
        why);
    return 1;
}

bool ParseSeconds(const char* text, std::chrono::milliseconds& out)
{
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (!end || *end != '\0' || !(seconds > 0))
        return false;
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
}

// Fills `options` from the command line; the usage error when it cannot.
std::optional<std::string> ParseOptions(int argc, char** argv, autopatcher::FetchSession::Options& options)
{
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--app" && hasValue) {
            options.application = argv[++i];
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--port" && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 1 || port > 65535)
                return "--port takes a number from 1 to 65535";
            options.port = static_cast<unsigned short>(port);
            havePort = true;
        } else if (arg == "--restart-program" && hasValue) {
            options.restartProgram = argv[++i];
        } else if (arg == "--connect-timeout" && hasValue) {
            if (!ParseSeconds(argv[++i], options.timeouts.connect))
                return "--connect-timeout takes a positive number of seconds";
        } else if (arg == "--stall-timeout" && hasValue) {
            if (!ParseSeconds(argv[++i], options.timeouts.stall))
                return "--stall-timeout takes a positive number of seconds";
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg.rfind("--", 0) == 0) {
            return "unknown or incomplete option " + arg;
        } else if (options.directory.empty()) {
            options.directory = arg;
        } else {
            return "more than one directory given";
        }
    }
    if (options.application.empty() || options.host.empty() || !havePort || options.directory.empty())
        return "--app, --host, --port and a directory are required";
    return std::nullopt;
}

} // namespace

int RunFetch(int argc, char** argv)
{
    autopatcher::FetchSession::Options options;
    if (const auto wrong = ParseOptions(argc, argv, options))
        return Usage(wrong->c_str());

    autopatcher::FetchSession session;
    // Lines reach a terminal as they come; a pipe or file gets them at least every 100 ms rather
    // than a write per line, which a game of many small files would pay for twice per file.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    auto lastFlush = std::chrono::steady_clock::now();
    const auto result = session.Run(options, [&](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        const auto now = std::chrono::steady_clock::now();
        if (terminal || now - lastFlush >= std::chrono::milliseconds(100)) {
            std::fflush(stdout);
            lastFlush = now;
        }
    });
    if (result.exitCode == 0 || result.exitCode == 3)
        std::printf("%s\n", result.message.c_str());
    else
        std::fprintf(stderr, "autopatch fetch: %s\n", result.message.c_str());
    return result.exitCode;
}

/*
 * Connects the serve options to standard output and standard error, then runs the service until it
 * returns.
 */
#include <csignal>
#include <cstdio>
#include <string>

#include "autopatcher/tool/Commands.h"

namespace {

void PrintLine(std::FILE* stream, const std::string& line)
{
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

} // namespace

int RunCommand(autopatcher::ServeOptions options)
{
    // Events go to standard output; session and statistics lines go to standard error. Each line
    // is flushed at once.
    options.logs.events = [](const std::string& line) { PrintLine(stdout, line); };
    options.logs.sessions = [](const std::string& line) { PrintLine(stderr, line); };
    options.logs.stats = [](const std::string& line) { PrintLine(stderr, line); };
    // Captures `options` by reference, which stays alive until Run returns.
    options.onListening = [&options](unsigned short p) {
        const std::string source = options.postgres.empty() ? options.repository : "the PostgreSQL database";
        PrintLine(stdout, "serving " + source + " on " + options.host + ":" + std::to_string(p));
    };
    options.handleSignals = true;
    // With SIGPIPE ignored, a write to a closed socket fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    if (const auto served = autopatcher::AutopatchService::Run(options, std::atomic<bool>{false}); !served) {
        std::fprintf(stderr, "autopatch serve: %s\n", served.Message().c_str());
        return 1;
    }
    return 0;
}

#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "autopatcher/tool/Commands.h"

int RunCommand(const autopatcher::FetchSession::Options& options)
{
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

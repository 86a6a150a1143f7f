#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line as the Microsoft C run-time does: quotes group, backslashes escape only
// before a quote, "" inside quotes is a literal quote. In the program name (the first argument)
// every quote toggles the grouping and is dropped, and backslashes are literal. A GBK character
// is one character: its second byte is never an escape or a quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Finds a program: a name with a separator is taken as a path; otherwise the current
// directory first, then PATH. On non-Windows systems a trailing ".exe" is also tried without.
std::filesystem::path FindProgram(std::string_view name);

struct StartOptions
{
    bool newSession = false;                // the POSIX stand-in for a new console: setsid
    bool discardOutput = false;             // stdout/stderr to /dev/null (no console)
    std::filesystem::path workingDirectory; // empty: inherit
};

// Starts a program without waiting for it. Returns false when it cannot be started
// (not found, not executable): exec failures are detected, not assumed away.
bool StartProcess(std::string_view commandLine, const StartOptions& options = {});
bool StartProcess(const std::vector<std::string>& argv, const StartOptions& options = {});

} // namespace platform

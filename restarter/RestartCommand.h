#pragma once

#include <string>
#include <string_view>

// One line of a restart command file, classified by its beginning (case-sensitive).
struct RestartCommand
{
    enum Kind
    {
        Sleep,
        DeleteThisFile,
        CreateProcess,
        Shell
    };

    Kind kind = Shell;
    int sleepMilliseconds = 0; // Sleep: the value clamped to 0 .. kMaxSleepMilliseconds
    std::string text;          // CreateProcess: the command line; Shell: the whole line
};

// A longer wait would only stall the update; a negative one means none.
constexpr int kMaxSleepMilliseconds = 60000;

RestartCommand ParseRestartCommand(std::string_view line);

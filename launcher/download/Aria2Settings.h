#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// aria2's RPC endpoint: port 6800 on loopback, or the port in LAUNCHER_ARIA2_PORT, which lets a
// second install on one machine (a demo beside the player's game) run an aria2 of its own.
std::string DefaultAria2ServerUrl();
// The bundled aria2 with RPC on, listening on the port of DefaultAria2ServerUrl().
std::string DefaultAria2CommandLine();

// How the aria2 controller reaches aria2, the install directory and the player.
struct Aria2Settings
{
    std::string serverUrl = DefaultAria2ServerUrl();
    // Upper bound for one RPC, so that a hung aria2 cannot hold the window for long; also how
    // long a started aria2 may take to listen.
    unsigned int timeoutMs = 3000;
    // How long an aria2 that is stopped may take to end before it is killed.
    unsigned int stopTimeoutMs = 5000;
    // Pauses before the tries after a failed download: the first, doubling up to the longest.
    std::uint32_t firstRetryPauseMs = 5000;
    std::uint32_t longestRetryPauseMs = 60000;
    // Empty: the current directory.
    std::filesystem::path installDirectory;
    // Shows a text in a blocking message box with no caption and an OK button.
    std::function<void(const QString&)> showMessage;
    // Milliseconds, wrapping at 2^32; the monotonic clock when empty.
    std::function<std::uint32_t()> clock;
};

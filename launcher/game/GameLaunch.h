#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

// Where the game client lives and how it is started.
class GameLaunch
{
public:
    // Passed unchanged on every start; its meaning belongs to the game client.
    static constexpr std::string_view kLaunchArgument = "192.168.0.2:11188:192.168.0.2:6606";

    struct Target
    {
        std::filesystem::path program;
        std::filesystem::path workingDirectory;
    };

    // Reads the client path from `fileName` in the current directory, once; a missing file or
    // key leaves it empty.
    void LoadLaunchSettings(std::string_view fileName);

    // Starts the client with the launch argument, without waiting for it. A Windows program
    // (.exe) goes through Wine when Wine is installed, else its native build of the same name
    // without ".exe" runs when there is one. When it cannot be started, the error says which
    // program and why, in words for the player (UTF-8).
    platform::Status LaunchGame() const;

    // The client program and its working directory for a client path written Windows-style
    // relative to `currentDirectory`. Only a backslash separates the working directory; none
    // means the current directory. Empty when the path would leave `currentDirectory`.
    static std::optional<Target> ResolveClient(const std::filesystem::path& currentDirectory,
                                               std::string_view clientPath);

    const std::string& GameClient() const { return m_gameClient; }

private:
    std::string m_gameClient; // Windows-style, relative to the current directory
};

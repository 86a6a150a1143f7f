#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

// Where the game client lives and how it is started. One instance, owned by the main window;
// the enter-game command reaches it through Instance().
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

    GameLaunch();
    ~GameLaunch();
    GameLaunch(const GameLaunch&) = delete;
    GameLaunch& operator=(const GameLaunch&) = delete;

    static GameLaunch* Instance();

    // Reads the [Launcher] keys of `fileName` in the current directory, once. Always true.
    bool LoadLaunchSettings(QWidget* owner, std::string_view fileName);

    // Starts the client with the launch argument, without waiting for it. A Windows program
    // (.exe) goes through Wine when Wine is installed, else its native build of the same name
    // without ".exe" runs when there is one. False when it could not be started.
    bool LaunchGame() const;

    // The client program and its working directory for a client path written Windows-style
    // relative to `currentDirectory`. Only a backslash separates the working directory; none
    // means the current directory. Empty when the path would leave `currentDirectory`.
    static std::optional<Target> ResolveClient(const std::filesystem::path& currentDirectory,
                                               std::string_view clientPath);

    const std::filesystem::path& SettingsFile() const { return m_settingsFile; }
    const std::string& HelpUrl() const { return m_helpUrl; }
    const std::string& GameClient() const { return m_gameClient; }
    const std::string& GameConfig() const { return m_gameConfig; }
    const std::string& GameResources() const { return m_gameResources; }

private:
    QWidget* m_owner = nullptr; // kept for the owner; no operation needs it
    std::filesystem::path m_settingsFile;
    std::string m_helpUrl;
    std::string m_gameClient;
    std::string m_gameConfig;
    std::string m_gameResources;
};

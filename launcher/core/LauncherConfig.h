#pragma once

#include <QString>
#include <string>
#include <string_view>

// Every section, key and default of `Launcher.ini`. Nothing is cached: each accessor reads the
// file at the moment it is called, so edits to the file take effect at the next use. A missing
// file, section or key gives the default; numbers are read with atoi semantics (0 when none).
class LauncherConfig
{
public:
    // The name every reader and the one writer use; taken from the current directory.
    static constexpr const char* kRelativeFileName = "./Launcher.ini";
    static constexpr const char* kBaseName = "Launcher.ini";

    static constexpr const char* kPatcher = "Patcher";
    static constexpr const char* kLauncher = "Launcher";
    static constexpr const char* kServerDefault = "SERVERDEFAULT";

    static constexpr const char* kUpdateServerIP = "UpdateServerIP";
    static constexpr const char* kUpdateServerPort = "UpdateServerPort";
    static constexpr const char* kVersion = "Version";
    static constexpr const char* kAdUrl = "AdUrl";
    static constexpr const char* kRegistUrl = "RegistUrl";
    static constexpr const char* kPatchServerCount = "PatchServerCount";
    static constexpr const char* kServerNamePrefix = "ServerName_"; // then the position, "%d"
    static constexpr const char* kUpdateServerIndex = "UPDATESERVER_INDEX";
    static constexpr const char* kGameClient = "GameClient";

    // Built-in defaults. The host names lie under the reserved ".example" domain, so an
    // unconfigured install never reaches a stranger's server.
    static constexpr const char* kDefaultUpdateServerIP = "http://update.orvanna.example";
    static constexpr const char* kDefaultUpdateServerPort = "60001";
    static constexpr const char* kDefaultVersion = "1.0.0";
    static constexpr const char* kDefaultAdUrl = "http://www.orvanna.example/old/login.html";
    static constexpr const char* kDefaultRegistUrl = "http://passport.orvanna.example/api/kmzb/reg";

    // `fileName` stays a choice for the game-launch object, which names the file by its
    // absolute path; everyone else uses the relative name.
    explicit LauncherConfig(std::string fileName = kRelativeFileName);

    // The same file named absolutely: the current directory followed by "Launcher.ini".
    static std::string AbsoluteFileName();

    const std::string& FileName() const { return m_fileName; }

    // Empty when the file can be read; otherwise what status line 0 tells the player (it is
    // missing, or there but unreadable). Every value then takes its default.
    QString ReadProblem() const;

    // Section Patcher. Texts are ANSI (GBK) bytes as stored.
    std::string UpdateServerIP() const;
    std::string UpdateServerPortText() const;
    int UpdateServerPort() const;
    std::string Version() const;
    QString VersionText() const; // converted from the ANSI code page
    std::string AdUrl() const;
    std::string RegistUrl() const;

    // Section Launcher.
    int PatchServerCount() const;
    std::string ServerName(int position) const; // key ServerName_<position>, 1-based
    std::string GameClient() const;

    // Section SERVERDEFAULT: the chosen update server, 1-based; the only key ever written.
    int UpdateServerIndex() const;
    bool StoreUpdateServerIndex(int position) const;

    // One read as the callers make it: (section, key, default) into a 260-byte buffer.
    std::string Read(std::string_view section, std::string_view key,
                     std::string_view defaultValue = "") const;

private:
    std::string m_fileName;
};

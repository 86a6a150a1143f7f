#pragma once

#include <QString>
#include <filesystem>

// The launcher's entry on the player's desktop: a freedesktop.org desktop entry
// "Orvanna.desktop", rewritten at every start.
class DesktopShortcut
{
public:
    // XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset), else ~/Desktop.
    static std::filesystem::path DesktopDirectory();

    static QString EntryText(const std::filesystem::path& program, const QString& icon);

    // Writes the entry atomically into an existing desktop folder. Failures are silent by
    // design (no desktop, read-only folder): the start goes on; the result is for tests.
    static bool CreateDesktopShortcut(const std::filesystem::path& program, const QString& icon);

    // The running program, with the application's window icon saved under the user's data
    // folder when there is one.
    static bool CreateDesktopShortcut();
};

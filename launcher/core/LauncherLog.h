#pragma once

#include <QString>

// The window side's log, "launcher.log" beside "downloader.log" in the install directory, with
// the same line layout: the failures a player met (a game client that would not start, settings
// that could not be saved, a missing Launcher.ini), so an operator can read them afterwards.
// Stored in GBK like every file the launcher writes. Callable from any thread; a log that
// cannot be written is skipped.
class LauncherLog
{
public:
    static constexpr const char* kFileName = "./launcher.log";

    static void Write(const QString& text);
};

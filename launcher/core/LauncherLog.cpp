/*
 * Sends window-side messages to launcher.log, echoed to stderr, as ANSI text, one writer at a
 * time.
 */
#include "LauncherLog.h"

#include <mutex>

#include "DownloaderLog.h"
#include "platform/AnsiText.h"

void LauncherLog::Write(const QString& text)
{
    static std::mutex mutex; // entries of two threads must not interleave
    static DownloaderLog log = [] {
        DownloaderLog made(kFileName);
        made.SetEcho(stderr);
        return made;
    }();
    const std::lock_guard lock(mutex);
    // Passing the text through "%s" keeps any '%' in it from being read as a format.
    log.Write("%s", platform::ToAnsi(text).c_str());
}

/*
 * Both functions find the downloader by its top-level window title: starting is skipped while that
 * window exists, and ending targets the process that owns it.
 */
#include "DownloaderProcess.h"

#include "launcher/core/ProcessMarkers.h"
#include "platform/ShellOpen.h"
#include "platform/TopLevelWindow.h"

void StartDownloader()
{
    if (platform::FindTopLevelWindow(ProcessMarkers::kDownloaderWindowTitle).found)
        return;
    platform::ShellOpen(kDownloaderProgram);
}

bool TerminateDownloader()
{
    const auto window = platform::FindTopLevelWindow(ProcessMarkers::kDownloaderWindowTitle);
    if (!window.found)
        return false;
    return platform::TerminateProcessById(window.processId);
}

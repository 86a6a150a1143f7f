#include "DownloaderProcess.h"

#include "platform/ShellOpen.h"
#include "platform/TopLevelWindow.h"

void StartDownloader()
{
    if (platform::FindTopLevelWindow(kDownloaderWindowTitle).found)
        return;
    platform::ShellOpen(kDownloaderProgram);
}

bool TerminateDownloader()
{
    const auto window = platform::FindTopLevelWindow(kDownloaderWindowTitle);
    if (!window.found)
        return false;
    return platform::TerminateProcessById(window.processId);
}

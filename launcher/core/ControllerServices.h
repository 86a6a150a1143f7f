#pragma once

#include <QRect>
#include <QString>
#include <functional>

#include "platform/Result.h"

// What the window controller asks of the other subsystems. The composition fills in the parts
// that exist; an empty entry means that subsystem is not part of this build and its step is
// skipped (the window itself still works). Every entry is called on the UI thread.
struct ControllerServices
{
    // Empty when the launcher's configuration can be read; otherwise what status line 0 says.
    // Without it there is no server to ask: the patch worker does not start.
    std::function<QString()> configurationProblem;
    // Starts the patch worker thread (once, on the first tick of the start timer).
    std::function<void()> startPatchWorker;
    // One status poll of the download controller (every 100 ms once requested, after the intro).
    std::function<void()> pollDownloads;
    // Runs the patch again reading every file, once no run is going on (the core resource
    // downloads of the last one included); false while one is.
    std::function<bool()> startRepair;
    // Ends a running copy of the game's downloader program.
    std::function<void()> endDownloaderProgram;
    // Game-launch settings and the desktop shortcut, at dialog initialisation.
    std::function<void()> loadGameLaunchSettings;
    std::function<void()> createDesktopShortcut;
    // Button commands owned by the game side. A game that cannot start says why, in words for
    // the player (UTF-8).
    std::function<platform::Status()> startGame;
    std::function<void()> openRegisterPage;
    std::function<void()> openForumPage;
    std::function<void()> runSettingsDialog; // modal; the modal-dialog flag is set around it
    // The web page window: created once the skin is opaque, then kept at the placement.
    std::function<void(const QRect& placement)> createWebPage;
    std::function<void(const QRect& placement)> moveWebPage;
    // Has the page load its address again if its last load failed; nothing otherwise.
    std::function<void()> retryWebPage;
};

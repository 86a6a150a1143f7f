#pragma once

#include <QRect>
#include <QString>
#include <functional>

// What the window controller asks of the other subsystems. main() fills in the parts that
// exist; an empty entry means that subsystem is not linked into this build and its step
// is skipped (the window itself still works).
struct ControllerServices
{
    // Starts the patch worker thread (once, on the first tick of the start timer).
    std::function<void()> startPatchWorker;
    // One status poll of the download controller (UI thread, every 100 ms once requested).
    std::function<void()> pollDownloads;
    // Ends the process that owns the top-level window titled `title`, if any.
    std::function<void(const QString& title)> terminateWindowProcess;
    // Game-launch settings and the desktop shortcut, at dialog initialisation.
    std::function<void()> loadGameLaunchSettings;
    std::function<void()> createDesktopShortcut;
    // Button commands owned by the game side. Enter game closes the window afterwards
    // whatever the start's outcome.
    std::function<void()> startGame;
    std::function<void()> openRegisterPage;
    std::function<void()> openForumPage;
    std::function<void()> runSettingsDialog; // modal; the modal-dialog flag is set around it
    // The web page window: created once the skin is opaque, then kept at the placement.
    std::function<void(const QRect& placement)> createWebPage;
    std::function<void(const QRect& placement)> moveWebPage;
};

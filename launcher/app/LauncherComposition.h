#pragma once

#include "launcher/core/ControllerServices.h"
#include "launcher/core/StatusModel.h"
#include "launcher/download/CoreResourceCheck.h"
#include "launcher/game/GameLaunch.h"
#include "launcher/game/WebLinks.h"
#include "launcher/game/WebPageLoader.h"
#include "launcher/patch/CPatchProgress.h"

class CQuillonDlg;

// Everything one launcher process is made of, each built once and kept until the process ends:
// the status model, the game side, the web page loader, the core resource check and the patch
// worker; and the wiring between them and the window.
class LauncherComposition
{
public:
    LauncherComposition();
    ~LauncherComposition();
    LauncherComposition(const LauncherComposition&) = delete;
    LauncherComposition& operator=(const LauncherComposition&) = delete;

    // The launcher as a player starts it. Returns the process's exit code.
    static int Run(int argc, char* argv[]);
    // The program's own folder becomes the current directory: the install directory.
    static void EnterInstallDirectory();
    // Where the desktop session has no message bus, the first window to show would have Qt's
    // accessibility bridge ask the bus library to start one (it forks and looks for dbus-launch
    // in every folder of PATH) while the first frame waits. No bus means no accessibility
    // either: the launcher tells the library so up front (DBUS_SESSION_BUS_ADDRESS "disabled:"),
    // and the ask fails at once. A session with a bus is left alone.
    static void NoBusToStart();

    StatusModel& Status() { return m_status; }
    // What the window's controller may ask of the subsystems held here.
    ControllerServices Services();
    // Hands the window to the subsystems that report to it; before its content is created.
    void Attach(CQuillonDlg& window);
    // How the core resource check and the patch worker reach the window (given to them here).
    CoreResourceCallbacks CoreResourceReports();
    CPatchProgress::Hooks PatchReports();

private:
    void ShowMessage(const QString& text);

    StatusModel m_status;
    GameLaunch m_gameLaunch;
    WebLinks m_links;
    WebPageLoader m_webPage;
    CCoreResourceCheck m_coreResources;
    CPatchProgress m_patch;
    CQuillonDlg* m_window = nullptr;
};

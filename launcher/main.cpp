#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <memory>

#include "launcher/core/ModalDialogScope.h"
#include "launcher/download/CoreResourceCheck.h"
#include "launcher/game/CGameSettingDlg.h"
#include "launcher/game/DesktopShortcut.h"
#include "launcher/game/GameLaunch.h"
#include "launcher/game/SystemMenu.h"
#include "launcher/game/WebLinks.h"
#include "launcher/game/WebPageLoader.h"
#include "launcher/patch/CPatchProgress.h"
#include "launcher/ui/CQuillonApp.h"
#include "launcher/ui/CQuillonDlg.h"
#include "platform/TopLevelWindow.h"

#ifdef LAUNCHER_HAVE_RESOURCES
#include "launcher/res/LauncherResources.h"
#endif

int main(int argc, char* argv[])
{
#ifdef LAUNCHER_HAVE_RESOURCES
    InitLauncherResources();
#endif
    // Made once the window exists (they write its status model); they live until the process ends.
    CQuillonDlg* window = nullptr;
    std::unique_ptr<CCoreResourceCheck> coreResources;
    std::unique_ptr<CPatchProgress> patch;
    GameLaunch gameLaunch;
    WebLinks links;
    WebPageLoader webPage;

    ControllerServices services;
    services.terminateWindowProcess = [](const QString& title) {
        const platform::WindowLookup found = platform::FindTopLevelWindow(title.toStdString());
        if (found.found && found.processId != 0)
            platform::TerminateProcessById(found.processId); // failures are not reported
    };
    services.pollDownloads = [&] {
        if (coreResources)
            coreResources->PollDownloads();
    };
    services.startPatchWorker = [&] { patch->StartPatchWorker(); };
    services.loadGameLaunchSettings = [&] { gameLaunch.LoadLaunchSettings(window, "Launcher.ini"); };
    services.createDesktopShortcut = [] { DesktopShortcut::CreateDesktopShortcut(); };
    services.startGame = [&] { gameLaunch.LaunchGame(); };
    services.openRegisterPage = [&] { links.OnRegisterAccount(); };
    services.openForumPage = [&] { links.OnForum(); };
    services.runSettingsDialog = [] { CGameSettingDlg::OnGameSettings(); };
    services.createWebPage = [&](const QRect& placement) {
        if (webPage.Create(window, &ModalDialogScope::IsActive)) {
            webPage.SetPlacement(placement);
            // For the start-up benchmark, beside the window's own frame trace.
            if (qEnvironmentVariableIsSet("LAUNCHER_TRACE_FRAMES"))
                std::fprintf(stderr, "launcher: web page window created\n");
        }
    };
    services.moveWebPage = [&](const QRect& placement) { webPage.SetPlacement(placement); };

    CQuillonApp launcher(std::move(services), [&](CQuillonDlg& dialog) {
        window = &dialog;
        SystemMenu::Install(&dialog, QIcon());
        CoreResourceCallbacks callbacks;
        callbacks.enableEnterGame = [&] { window->EnableEnterGame(); };
        callbacks.startPollTimer = [&] { window->StartDownloadPoll(); };
        callbacks.showMessage = [&](const QString& text) { window->ShowMessage(text); };
        callbacks.showMessageAndExit = [&](const QString& text) {
            window->ShowMessage(text);
            CQuillonDlg::ExitProcess(0);
        };
        coreResources = std::make_unique<CCoreResourceCheck>(dialog.Status(), std::move(callbacks));
        CPatchProgress::Hooks hooks;
        hooks.checkCoreResources = [&] { coreResources->CheckCoreResources(); };
        hooks.showMessage = [&](const QString& text) { window->ShowMessage(text); };
        hooks.exitProcess = [](int exitCode) { CQuillonDlg::ExitProcess(exitCode); };
        patch = std::make_unique<CPatchProgress>(dialog.Status(), std::move(hooks));
    });
    launcher.EndProcessWhenClosed(true);
    launcher.StartIntro(); // before the application object: the first frame decodes meanwhile
    QApplication app(argc, argv);
    return launcher.InitInstance();
}

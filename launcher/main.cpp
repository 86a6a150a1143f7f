#include <QApplication>
#include <memory>

#include "launcher/download/CoreResourceCheck.h"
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

    ControllerServices services;
    services.terminateWindowProcess = [](const QString& title) {
        const platform::WindowLookup found = platform::FindTopLevelWindow(title.toStdString());
        if (found.found && found.processId != 0)
            platform::TerminateProcessById(found.processId); // failures are not reported
    };
    services.pollDownloads = [&] {
        if (coreResources && coreResources->Controller())
            coreResources->Controller()->PollDownloads();
    };
    // services.startPatchWorker: the patch worker's start, once it is part of the program; its
    // run ends with coreResources->CheckCoreResources() on the worker thread.

    CQuillonApp launcher(std::move(services), [&](CQuillonDlg& dialog) {
        window = &dialog;
        CoreResourceCallbacks callbacks;
        callbacks.enableEnterGame = [&] { window->EnableEnterGame(); };
        callbacks.startPollTimer = [&] { window->StartDownloadPoll(); };
        callbacks.showMessage = [&](const QString& text) { window->ShowMessage(text); };
        callbacks.showMessageAndExit = [&](const QString& text) {
            window->ShowMessage(text);
            CQuillonDlg::ExitProcess(0);
        };
        coreResources = std::make_unique<CCoreResourceCheck>(dialog.Status(), std::move(callbacks));
    });
    launcher.EndProcessWhenClosed(true);
    launcher.StartIntro(); // before the application object: the first frame decodes meanwhile
    QApplication app(argc, argv);
    return launcher.InitInstance();
}

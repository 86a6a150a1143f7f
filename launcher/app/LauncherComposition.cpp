#include "LauncherComposition.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <filesystem>

#include "launcher/core/LauncherLog.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/download/DownloaderProcess.h"
#include "launcher/game/CGameSettingDlg.h"
#include "launcher/game/DesktopShortcut.h"
#include "launcher/game/SystemMenu.h"
#include "launcher/ui/CQuillonApp.h"
#include "launcher/ui/CQuillonDlg.h"
#include "platform/Paths.h"

#ifdef LAUNCHER_HAVE_RESOURCES
#include "launcher/res/LauncherResources.h"
#endif

void LauncherComposition::NoBusToStart()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && std::filesystem::exists(runtime.toStdString() + "/bus"))
        return; // the session's bus at its usual place
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

LauncherComposition::LauncherComposition()
    : m_coreResources(m_status, CoreResourceReports()), m_patch(m_status, PatchReports())
{
}

LauncherComposition::~LauncherComposition() = default;

int LauncherComposition::Run(int argc, char* argv[])
{
    EnterInstallDirectory();
    NoBusToStart();
#ifdef LAUNCHER_HAVE_RESOURCES
    InitLauncherResources();
#endif
    LauncherComposition composition;
    CQuillonApp launcher(composition.Services(), composition.Status(),
                         [&composition](CQuillonDlg& window) { composition.Attach(window); });
    launcher.EndProcessWhenClosed(true);
    QApplication app(argc, argv);
    // After the application object, never beside its construction: decoding loads image plugins,
    // and the plugin paths the constructor sets up are not safe to read meanwhile (a start now and
    // then crashed so). The first frame still decodes while the window is being made.
    launcher.StartIntro();
    return launcher.InitInstance();
}

void LauncherComposition::EnterInstallDirectory()
{
    // Every file of the launcher is named relative to the current directory: make that the
    // install directory, whatever folder the launcher was started from.
    std::error_code ec;
    std::filesystem::current_path(platform::ProgramDirectory(), ec);
    if (ec)
        std::fprintf(stderr, "launcher: cannot enter the program's folder: %s\n", ec.message().c_str());
}

ControllerServices LauncherComposition::Services()
{
    ControllerServices services;
    services.configurationProblem = [] {
        const QString problem = LauncherConfig().ReadProblem();
        if (!problem.isEmpty())
            LauncherLog::Write(problem);
        return problem;
    };
    services.startPatchWorker = [this] { m_patch.StartPatchWorker(); };
    services.startRepair = [this] {
        // Core resources still arriving belong to the last run: it has not ended for the player.
        if (m_coreResources.CoreResourceDone() < m_coreResources.CoreResourceTotal())
            return false;
        return m_patch.StartRepair();
    };
    services.pollDownloads = [this] { m_coreResources.PollDownloads(); };
    services.endDownloaderProgram = [] { TerminateDownloader(); }; // failures are not reported
    services.loadGameLaunchSettings = [this] { m_gameLaunch.LoadLaunchSettings(LauncherConfig::kBaseName); };
    services.createDesktopShortcut = [] { DesktopShortcut::CreateDesktopShortcut(); };
    services.startGame = [this] {
        platform::Status started = m_gameLaunch.LaunchGame();
        if (!started)
            LauncherLog::Write(QString::fromStdString(started.Message()));
        return started;
    };
    services.openRegisterPage = [this] { m_links.OnRegisterAccount(); };
    services.openForumPage = [this] { m_links.OnForum(); };
    services.runSettingsDialog = [] { CGameSettingDlg::OnGameSettings(); };
    services.createWebPage = [this](const QRect& placement) {
        if (m_window && m_webPage.Create(m_window, &ModalDialogScope::IsActive)) {
            m_webPage.SetPlacement(placement);
            // For the start-up benchmark, beside the window's own frame trace.
            if (qEnvironmentVariableIsSet("LAUNCHER_TRACE_FRAMES"))
                std::fprintf(stderr, "launcher: web page window created\n");
        }
    };
    services.moveWebPage = [this](const QRect& placement) { m_webPage.SetPlacement(placement); };
    services.retryWebPage = [this] { m_webPage.Retry(); };
    return services;
}

void LauncherComposition::Attach(CQuillonDlg& window)
{
    m_window = &window;
    SystemMenu::Install(&window, QIcon(), [&window] { window.Controller().OnRepairRequested(); });
}

CoreResourceCallbacks LauncherComposition::CoreResourceReports()
{
    CoreResourceCallbacks callbacks;
    callbacks.enableEnterGame = [this] {
        if (m_window)
            m_window->EnableEnterGame();
    };
    callbacks.startPollTimer = [this] {
        if (m_window)
            m_window->StartDownloadPoll();
    };
    callbacks.showMessage = [this](const QString& text) { ShowMessage(text); };
    callbacks.showMessageAndExit = [this](const QString& text) {
        ShowMessage(text);
        CQuillonDlg::ExitProcess(0);
    };
    return callbacks;
}

CPatchProgress::Hooks LauncherComposition::PatchReports()
{
    CPatchProgress::Hooks hooks;
    hooks.checkCoreResources = [this] { m_coreResources.CheckCoreResources(); };
    hooks.showMessage = [this](const QString& text) { ShowMessage(text); };
    hooks.exitProcess = [](int exitCode) { CQuillonDlg::ExitProcess(exitCode); };
    // The page usually fails for the same reason the server did, so it is tried again with it
    // rather than only on its own timer; the loader lives on the GUI thread.
    hooks.onRetry = [this] {
        QMetaObject::invokeMethod(&m_webPage, &WebPageLoader::Retry, Qt::QueuedConnection);
    };
    return hooks;
}

void LauncherComposition::ShowMessage(const QString& text)
{
    if (m_window)
        m_window->ShowMessage(text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

#include "LauncherController.h"

#include <utility>

#include "ModalDialogScope.h"
#include "StatusModel.h"

namespace {

void Run(const std::function<void()>& service)
{
    if (service)
        service();
}

} // namespace

LauncherController::LauncherController(ILauncherWindow& window, ControllerServices services,
                                       StatusModel& status, IntroTimeline::Clock clock)
    : m_window(window), m_services(std::move(services)), m_status(status), m_timeline(std::move(clock))
{
}

QRect LauncherController::WebPagePlacement(QPoint origin)
{
    return SkinLayout::kPageRect.translated(origin);
}

void LauncherController::Start()
{
    m_window.ShowIntroFrame(m_timeline.BeginIntroFrame(0));
    m_window.ShowWindow();
    m_window.StartTimer(LauncherTimer::WorkerStart, kWorkerStartMs);
    m_window.StartTimer(LauncherTimer::Frame, kFrameMs);
    if (m_services.configurationProblem) {
        const QString problem = m_services.configurationProblem();
        if (!problem.isEmpty()) {
            m_configurationMissing = true;
            m_status.SetStatusTextUnicode(StatusModel::PercentLine, QString());
            m_status.SetStatusTextUnicode(StatusModel::StatusLine, problem);
        }
    }
}

void LauncherController::OnFirstFrameShown()
{
    // What the first frame need not wait for: the player sees the intro meanwhile.
    if (m_startUpFinished)
        return;
    m_startUpFinished = true;
    Run(m_services.loadGameLaunchSettings);
    Run(m_services.createDesktopShortcut);
    Run(m_services.endDownloaderProgram);
}

void LauncherController::OnTimer(LauncherTimer timer)
{
    switch (timer) {
    case LauncherTimer::WorkerStart:
        m_window.StopTimer(LauncherTimer::WorkerStart);
        if (!m_workerStarted && !m_configurationMissing) {
            m_workerStarted = true;
            Run(m_services.startPatchWorker);
        }
        break;
    case LauncherTimer::Frame:
        OnFrameTick();
        break;
    case LauncherTimer::SkinFrame:
        if (const auto period = m_window.AdvanceSkinFrame(m_timeline.IntroRunning()))
            m_window.StartTimer(LauncherTimer::SkinFrame, *period);
        break;
    case LauncherTimer::DownloadPoll:
        // The download side's news would go unseen under the intro: it waits for the window.
        if (!m_timeline.IntroRunning())
            Run(m_services.pollDownloads);
        break;
    case LauncherTimer::PageRetry:
        Run(m_services.retryWebPage);
        break;
    }
}

void LauncherController::OnFrameTick()
{
    const IntroTimeline::Step step = m_timeline.OnFrameTimer();
    switch (step.kind) {
    case IntroTimeline::Step::DrawIntro:
        m_window.ShowIntroFrame(step.intro);
        break;
    case IntroTimeline::Step::Resize:
        if (const auto period = m_window.ShrinkToSkin(SkinLayout::kIntroToSkin))
            m_window.StartTimer(LauncherTimer::SkinFrame, *period);
        break;
    case IntroTimeline::Step::Compose:
        Compose();
        break;
    }
}

void LauncherController::Compose()
{
    const IntroTimeline::Fade fade = m_timeline.BeginComposition();
    m_window.Compose(fade);
    if (fade.firstOpaque && !m_webPageCreated) {
        m_webPageCreated = true;
        m_webPageRect = WebPagePlacement(m_window.Position());
        if (m_services.createWebPage)
            m_services.createWebPage(m_webPageRect);
        m_window.StartTimer(LauncherTimer::PageRetry, kPageRetryMs);
    }
}

void LauncherController::OnEscape()
{
    m_timeline.SkipIntro(); // never a close; after the intro nothing at all
}

void LauncherController::OnCommand(SkinLayout::Button which)
{
    switch (which) {
    case SkinLayout::Button::EnterGame: {
        // A game that did not start leaves the launcher open, with the reason on the screen.
        const platform::Status started = m_services.startGame ? m_services.startGame() : platform::Status();
        if (started)
            m_window.Close();
        else
            m_window.ShowMessage(QString::fromStdString(started.Message()));
        break;
    }
    case SkinLayout::Button::Register:
        Run(m_services.openRegisterPage);
        break;
    case SkinLayout::Button::Settings: {
        const ModalDialogScope modal;
        Run(m_services.runSettingsDialog);
        break;
    }
    case SkinLayout::Button::TopUp:
        break; // never enabled
    case SkinLayout::Button::Forum:
        Run(m_services.openForumPage);
        break;
    case SkinLayout::Button::Minimise:
        m_window.Minimise();
        break;
    case SkinLayout::Button::Close:
        m_window.Close();
        break;
    }
}

void LauncherController::OnPress(QPoint at, QPoint global)
{
    // During the intro the buttons are not shown and take no input; a press only drags.
    if (ButtonsLive() && m_window.PressButtons(at)) {
        Compose();
        m_window.PaintNow(); // the pressed image shows before the drag begins
    }
    // The launcher drags its window itself rather than handing the drag to the window system:
    // the page then moves in the same step, and a release that comes before the window system
    // took over (a tap on a touchpad) cannot leave the window stuck to the pointer.
    m_dragging = true;
    m_dragOffset = global - m_window.Position();
}

void LauncherController::OnMove(QPoint at, QPoint global, bool leftHeld)
{
    if (m_dragging && leftHeld) {
        const QPoint corner = global - m_dragOffset;
        m_window.MoveTo(corner);
        PlaceWebPage(corner);
        return;
    }
    m_dragging = false; // the release went elsewhere: no button is held any more
    if (ButtonsLive())
        m_window.HoverButtons(at);
}

void LauncherController::OnRelease(QPoint at)
{
    m_dragging = false;
    // The end of a drag counts as the move after the press, so a click acts without the
    // pointer having to move again.
    if (ButtonsLive())
        m_window.HoverButtons(at);
}

void LauncherController::OnMoved(QPoint topLeft)
{
    // During a drag the window system reports moves the drag already made, some of them late:
    // the page stays where the drag put it.
    if (!m_dragging)
        PlaceWebPage(topLeft);
}

void LauncherController::PlaceWebPage(QPoint windowCorner)
{
    const QRect placement = WebPagePlacement(windowCorner);
    if (placement == m_webPageRect)
        return;
    m_webPageRect = placement;
    if (m_webPageCreated && m_services.moveWebPage)
        m_services.moveWebPage(m_webPageRect);
}

void LauncherController::OnRepairRequested()
{
    if (m_configurationMissing || !m_services.startRepair)
        return; // the status line already names what is missing
    // The repair's core resource check replaces the downloads this poll reads, from the worker:
    // no poll may run from here until that check starts it again.
    m_window.StopTimer(LauncherTimer::DownloadPoll);
    if (m_services.startRepair()) {
        m_workerStarted = true;
        m_downloadPolling = false;
        m_window.DisableButton(SkinLayout::Button::EnterGame);
        return;
    }
    if (m_downloadPolling)
        m_window.StartTimer(LauncherTimer::DownloadPoll, kDownloadPollMs);
    m_status.SetStatusTextUnicode(StatusModel::StatusLine, QString::fromUtf8(kRepairLaterText));
}

void LauncherController::EnableEnterGame()
{
    m_window.EnableButton(SkinLayout::Button::EnterGame);
}

void LauncherController::StartDownloadPoll()
{
    m_downloadPolling = true;
    m_window.StartTimer(LauncherTimer::DownloadPoll, kDownloadPollMs);
}

#pragma once

#include <QPoint>
#include <QRect>

#include "ControllerServices.h"
#include "ILauncherWindow.h"
#include "IntroTimeline.h"
#include "SkinLayout.h"

class StatusModel;

// The decisions of the launcher's window, without the window: the start-up order, what each of
// the timers does on its tick, when the worker starts, when polling begins, when the web
// page is due and where it goes, what a click and a drag do in each phase. The window forwards
// its events here and carries out what it is told through ILauncherWindow. UI thread only.
class LauncherController
{
public:
    static constexpr int kWorkerStartMs = 200;
    static constexpr int kFrameMs = 40;
    static constexpr int kDownloadPollMs = 100;
    // A page that could not load shows the launcher's own until a later try gets through.
    static constexpr int kPageRetryMs = 30000;
    static constexpr const char* kRepairLaterText = "正在更新,请稍后再修复游戏文件";

    // `status` is drawn by every composition; it must outlive the controller.
    LauncherController(ILauncherWindow& window, ControllerServices services, StatusModel& status,
                       IntroTimeline::Clock clock);

    // Where the web page window goes for a main window whose top-left corner is `origin`.
    static QRect WebPagePlacement(QPoint origin);

    // Dialog initialisation: intro frame 0 and the window, the start and frame timers.
    void Start();
    // The first intro frame is on the screen: the game side's start-up steps, once.
    void OnFirstFrameShown();
    void OnTimer(LauncherTimer timer);
    void OnEscape();
    // The button at `which` was clicked (a press, then a move or a release).
    void OnCommand(SkinLayout::Button which);

    // The left mouse button, in window (`at`) and screen (`global`) coordinates.
    void OnPress(QPoint at, QPoint global);
    void OnMove(QPoint at, QPoint global, bool leftHeld);
    void OnRelease(QPoint at);
    // The window's top-left corner moved to `topLeft`, whoever moved it.
    void OnMoved(QPoint topLeft);

    // The system menu's repair entry: the patch run again, every file read. Enter game waits for
    // its end; while a run is going on the status line says to try later.
    void OnRepairRequested();

    // The download side's two requests, brought to the UI thread by the window.
    void EnableEnterGame();
    void StartDownloadPoll();

    StatusModel& Status() { return m_status; }
    bool IntroRunning() const { return m_timeline.IntroRunning(); }
    // The buttons are shown and take input once the intro and its resize are over.
    bool ButtonsLive() const { return m_timeline.Counter() > IntroTimeline::ResizeTick; }

private:
    void OnFrameTick();
    void Compose();
    void PlaceWebPage(QPoint windowCorner);

    ILauncherWindow& m_window;
    ControllerServices m_services;
    StatusModel& m_status;
    IntroTimeline m_timeline;
    bool m_workerStarted = false;
    bool m_startUpFinished = false;
    bool m_configurationMissing = false; // the status line says so; nothing to patch from
    bool m_downloadPolling = false;
    QRect m_webPageRect;
    bool m_webPageCreated = false;
    bool m_dragging = false; // the left button went down on the window and is held
    QPoint m_dragOffset;     // pointer minus the window's corner
};

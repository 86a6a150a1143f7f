#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <future>
#include <memory>
#include <string>

#include "ControllerServices.h"
#include "IntroFrames.h"
#include "IntroTimeline.h"
#include "LauncherButtons.h"
#include "SkinAnimation.h"
#include "SkinImage.h"
#include "StatusDisplay.h"
#include "launcher/core/StatusModel.h"

// The launcher's one window and the controller of the whole run: start-up order, the
// timers that pace the intro, the worker start, the skin animation and the download poll,
// the status model the worker writes and every composition draws, and the ends of the
// program. The window is frameless and shows one composed ARGB image at a time.
class CQuillonDlg : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kWorkerStartMs = 200;
    static constexpr int kFrameMs = 40;
    static constexpr int kDownloadPollMs = 100;

    explicit CQuillonDlg(ControllerServices services, QWidget* parent = nullptr);
    ~CQuillonDlg() override;

    // Intro frames already being decoded (started before the application object); without
    // them CreateWindowContent loads its own.
    void AdoptIntroFrames(std::unique_ptr<IntroFrames> frames);
    // Window creation: title, images, button layout, centring, version.
    void CreateWindowContent(const QString& imageRoot = skin::DefaultImageRoot());
    // Dialog initialisation: intro frame 0 shown, timers started, the game side's start-up
    // steps, a running downloader program ended.
    void InitDialog();

    StatusModel& Status() { return m_status; }
    // Both callable from any thread; the work happens on the UI thread.
    void EnableEnterGame();
    void StartDownloadPoll();
    // A message box with no caption and an OK button, shown by the UI thread; returns when
    // it is closed. Callable from any thread (the UI thread must not be waiting on the caller).
    void ShowMessage(const QString& text);
    // Ends the process at once with `exitCode`, from any thread, without running the
    // window's teardown under a still-running worker.
    [[noreturn]] static void ExitProcess(int exitCode);
    // Brings the window to the front, restored if minimised (a later start asked for it).
    void BringToFront();

    bool ComposeWindow();
    void DrawIntroFrame(int n);

    int IntroTick() const { return m_timeline.Counter(); }
    QSize SkinSize();
    QSize IntroSize() const { return m_introSize; }
    QRect WebPageRect() const { return m_webPageRect; }
    const QImage& ShownImage() const { return m_shown; }
    LauncherButtons& Buttons();

signals:
    void webPageDue(const QRect& placement);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void OnFrameTick();
    void ShowIntroFrame(const IntroTimeline::IntroFrame& frame);
    void Show(QImage image, QPoint offset = {});
    void SkinReady();         // waits for the skin, buttons and bars decoded during the intro
    bool ButtonsLive() const; // shown on the window: the intro and its resize are over
    void OnCommand(SkinLayout::Button which);
    void RunModal(const std::function<void()>& dialog);

    ControllerServices m_services;
    StatusModel m_status;
    IntroTimeline m_timeline;
    std::unique_ptr<IntroFrames> m_introFrames;
    SkinAnimation m_skin;
    LauncherButtons m_buttons;
    StatusDisplay m_statusDisplay;
    QSize m_introSize = SkinLayout::kIntroSize;
    QSize m_skinSize = SkinLayout::kSkinSize;
    QString m_version;

    std::future<void> m_skinLoading;

    QBasicTimer m_workerStartTimer;
    QBasicTimer m_frameTimer;
    QBasicTimer m_skinFrameTimer;
    QBasicTimer m_downloadPollTimer;
    bool m_workerStarted = false;

    QImage m_shown;
    QPoint m_shownOffset;
    QRect m_webPageRect;
    bool m_webPageCreated = false;
    bool m_dragging = false; // moving the window ourselves: the window system offers no move
    QPoint m_dragOffset;

    bool m_traceFrames = false;
    bool m_introShownTraced = false;
    bool m_composedShownTraced = false;
};

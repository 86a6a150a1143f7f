#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QSize>
#include <array>
#include <functional>
#include <future>
#include <memory>

#include "CompositorWatch.h"
#include "IntroFrames.h"
#include "LauncherButtons.h"
#include "SkinAnimation.h"
#include "SkinImage.h"
#include "StatusDisplay.h"
#include "launcher/core/ControllerServices.h"
#include "launcher/core/ILauncherWindow.h"
#include "launcher/core/LauncherController.h"
#include "launcher/core/SkinLayout.h"

class StatusModel;

// The launcher's one window: frameless, showing one composed ARGB image at a time. It owns the
// images, the buttons and the timers, forwards every event to its LauncherController and
// draws what the controller asks for.
class CQuillonDlg : public QDialog, private ILauncherWindow
{
    Q_OBJECT

public:
    // `status` is what every composition draws; it must outlive the window.
    CQuillonDlg(ControllerServices services, StatusModel& status, QWidget* parent = nullptr);
    ~CQuillonDlg() override;

    // Intro frames already being decoded (started before the application object); without
    // them CreateWindowContent loads its own.
    void AdoptIntroFrames(std::unique_ptr<IntroFrames> frames);
    // Window creation: title, images, button layout, centring, version.
    void CreateWindowContent(const QString& imageRoot = skin::DefaultImageRoot());
    // Dialog initialisation: the native window, then the controller's start.
    void InitDialog();

    LauncherController& Controller() { return m_controller; }
    StatusModel& Status() { return m_controller.Status(); }
    // Both callable from any thread; the work happens on the UI thread.
    void EnableEnterGame();
    void StartDownloadPoll();
    // A message box with no caption and an OK button, shown by the UI thread; returns when
    // it is closed. Callable from any thread (the UI thread must not be waiting on the caller).
    void ShowMessage(const QString& text) override;
    // Ends the process at once with `exitCode`, from any thread, without running the
    // window's teardown under a still-running worker.
    [[noreturn]] static void ExitProcess(int exitCode);
    // Brings the window to the front, restored if minimised (a later start asked for it).
    void BringToFront();

    QSize SkinSize();
    const QImage& ShownImage() const { return m_shown; }
    bool TimerRunning(LauncherTimer timer) const { return m_timers[static_cast<size_t>(timer)].isActive(); }
    LauncherButtons& Buttons();

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // ILauncherWindow
    void StartTimer(LauncherTimer timer, int periodMs) override;
    void StopTimer(LauncherTimer timer) override;
    void ShowIntroFrame(const IntroTimeline::IntroFrame& frame) override;
    void ShowWindow() override;
    std::optional<int> ShrinkToSkin(QPoint shift) override;
    void Compose(const IntroTimeline::Fade& fade) override;
    void PaintNow() override;
    std::optional<int> AdvanceSkinFrame(bool introRunning) override;
    QPoint Position() const override;
    void MoveTo(QPoint topLeft) override;
    bool PressButtons(QPoint at) override;
    void HoverButtons(QPoint at) override;
    void EnableButton(SkinLayout::Button which) override;
    void DisableButton(SkinLayout::Button which) override;
    void Minimise() override;
    void Close() override;

    void Show(QImage image, QPoint offset = {});
    // Without a compositor the window is cut to the shown image's outline; with one, per-pixel
    // alpha does it.
    void UpdateShape();
    void TraceShown();
    // What waits until the first frame is on the screen.
    void FinishStartUp();
    void StartSkinLoading();
    void SkinReady(); // waits for the skin, buttons and bars decoded during the intro
    QBasicTimer& Timer(LauncherTimer timer);

    std::unique_ptr<IntroFrames> m_introFrames;
    SkinAnimation m_skin;
    LauncherButtons m_buttons;
    StatusDisplay m_statusDisplay;
    QSize m_introSize = SkinLayout::kIntroSize;
    QSize m_skinSize = SkinLayout::kSkinSize;
    QString m_version;
    bool m_versionRead = false;
    QString m_imageRoot;
    bool m_skinLoadingStarted = false;
    std::future<void> m_skinLoading;

    std::array<QBasicTimer, kLauncherTimerCount> m_timers; // indexed by LauncherTimer
    LauncherController m_controller;                       // after everything it reaches through the window

    QImage m_shown;
    QPoint m_shownOffset;
    CompositorWatch* m_compositor = nullptr; // made with the native window
    QImage m_shape;                          // the outline the window is cut to; null: not cut
    QPoint m_shapeOffset;

    // What the shown image is, for the trace of the start-up benchmark and the program tests.
    struct ShownKind
    {
        int introFrame = -1;     // -1: a composition
        bool opaqueSkin = false; // a composition with the skin at full opacity
    };
    bool m_traceFrames = false;
    ShownKind m_shownKind;
    ShownKind m_tracedKind;
    bool m_compositionTraced = false;
    bool m_firstFrameShown = false;
};

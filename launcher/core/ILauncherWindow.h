#pragma once

#include <QPoint>
#include <QString>
#include <cstddef>
#include <optional>

#include "IntroTimeline.h"
#include "SkinLayout.h"

// The timers of the launcher's window.
enum class LauncherTimer
{
    WorkerStart,  // starts the patch worker once
    Frame,        // paces the intro, then recomposes the window
    SkinFrame,    // the frames of an animated skin
    DownloadPoll, // asks the download controller for news
    PageRetry,    // has the web page load again if its last load failed
};
inline constexpr std::size_t kLauncherTimerCount = 5;

// What the controller asks of the launcher's window: it draws, shows and measures; when it does
// so is the controller's decision. Every call comes on the UI thread.
class ILauncherWindow
{
public:
    virtual ~ILauncherWindow() = default;

    // (Re)starts `timer`; each of its ticks comes back as LauncherController::OnTimer.
    virtual void StartTimer(LauncherTimer timer, int periodMs) = 0;
    virtual void StopTimer(LauncherTimer timer) = 0;

    virtual void ShowIntroFrame(const IntroTimeline::IntroFrame& frame) = 0;
    // Puts the window on the screen (once, with intro frame 0 in it).
    virtual void ShowWindow() = 0;
    // The intro is over: the window moves by `shift` and takes the skin's size; the skin, the
    // buttons and the bars are ready from here on. Returns the first period of the skin's frame
    // animation in milliseconds, nothing for a skin of one frame.
    virtual std::optional<int> ShrinkToSkin(QPoint shift) = 0;
    // One image of the main window from the skin, the buttons and the status model.
    virtual void Compose(const IntroTimeline::Fade& fade) = 0;
    // Puts the last image on the screen before returning (a pressed button before a drag).
    virtual void PaintNow() = 0;
    // One tick of the skin's frame animation: the next period, or nothing to keep the current.
    virtual std::optional<int> AdvanceSkinFrame(bool introRunning) = 0;

    // The window's top-left corner on the screen.
    virtual QPoint Position() const = 0;
    virtual void MoveTo(QPoint topLeft) = 0;

    // The buttons' own handling of a press and of a move; a move after a press runs the
    // pressed button's command (LauncherController::OnCommand). True when a press changed a
    // button.
    virtual bool PressButtons(QPoint at) = 0;
    virtual void HoverButtons(QPoint at) = 0;
    virtual void EnableButton(SkinLayout::Button which) = 0;
    virtual void DisableButton(SkinLayout::Button which) = 0;

    // A message box with an OK button over the window; returns when it is closed.
    virtual void ShowMessage(const QString& text) = 0;
    virtual void Minimise() = 0;
    virtual void Close() = 0;
};

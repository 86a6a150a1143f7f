#pragma once

#include <QImage>
#include <QSize>

#include "StatusDisplay.h"
#include "launcher/core/IntroTimeline.h"

class ButtonRegistry;

// Everything one image of the main window is made from.
struct WindowScene
{
    QSize size;                   // the skin's size
    const QImage* skin = nullptr; // null or a null image: no skin drawn
    IntroTimeline::Fade fade;
    const ButtonRegistry* buttons = nullptr;
    const StatusDisplay* statusDisplay = nullptr;
    StatusSnapshot status;
};

// One complete image of the main window, premultiplied ARGB, starting fully transparent:
// the skin (faded, then plain, as `fade` says), the buttons in registry order, the status.
QImage ComposeWindowImage(const WindowScene& scene);

// One intro image of `size`: `frame` drawn with its alpha scaled by `level`.
QImage ComposeIntroImage(QSize size, const QImage& frame, float level);

/*
 * Builds the main window's images. The full scene is layered as faded skin, opaque skin, buttons
 * and status text; an intro image is one frame scaled by a fade level. Both start on a transparent
 * premultiplied canvas, except when a copy of the skin or the shared frame already is the result.
 */
#include "WindowComposer.h"

#include <QPainter>
#include <algorithm>

#include "ButtonRegistry.h"

namespace {

QImage TransparentImage(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

QImage ComposeWindowImage(const WindowScene& scene)
{
    const bool haveSkin = scene.skin && !scene.skin->isNull();
    const QRect whole(QPoint(0, 0), scene.size);
    QImage image;
    // Copying is valid only when the full-size opaque skin is the sole skin layer; every other
    // case layers onto a transparent image.
    if (haveSkin && scene.fade.drawOpaque && !scene.fade.drawFaded && scene.skin->size() == scene.size) {
        // The skin drawn over a transparent image is the skin itself: start from a copy.
        image = scene.skin->copy();
    } else {
        image = TransparentImage(scene.size);
    }
    // Gives the image 3780 dots per metre, which is about 96 dots per inch.
    image.setDotsPerMeterX(StatusDisplay::kDotsPerMetre);
    image.setDotsPerMeterY(StatusDisplay::kDotsPerMetre);

    QPainter painter(&image);
    if (haveSkin && scene.fade.drawFaded) {
        painter.setOpacity(std::clamp(scene.fade.fadedLevel, 0.0f, 1.0f));
        painter.drawImage(whole, *scene.skin, whole);
        painter.setOpacity(1.0);
    }
    // When the skin copy above already holds the opaque skin, it is not drawn again.
    if (haveSkin && scene.fade.drawOpaque && (scene.fade.drawFaded || scene.skin->size() != scene.size))
        painter.drawImage(whole, *scene.skin, whole);
    if (scene.buttons)
        scene.buttons->Draw(painter);
    if (scene.statusDisplay)
        scene.statusDisplay->Draw(painter, scene.status, scene.size);
    return image;
}

QImage ComposeIntroImage(QSize size, const QImage& frame, float level)
{
    if (!frame.isNull() && level >= 1.0f && frame.size() == size)
        return frame; // shared, not copied: the frame is exactly what the window shows
    QImage image = TransparentImage(size);
    if (!frame.isNull() && level > 0.0f) {
        QPainter painter(&image);
        // Levels above 1 draw the frame at full opacity; a level of 0 or less leaves the image
        // transparent.
        painter.setOpacity(std::min(level, 1.0f));
        painter.drawImage(QPoint(0, 0), frame);
    }
    return image;
}

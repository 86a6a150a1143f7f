/*
 * Blurs images with three box passes, each along every row and then every column, over
 * premultiplied ARGB pixels. glow paints a shape into a transparent image and blurs it. drawGlow
 * maps the shape to device pixels, blurs a margin around it through glow, and draws the result
 * back with the painter's transform reset.
 */
#include "Blur.h"

#include <QPainter>
#include <algorithm>
#include <vector>

namespace {

// One box pass along a line of `count` pixels `stride` apart, four channels each.
void boxLine(uchar* line, int count, int stride, int radius, std::vector<uchar>& scratch)
{
    // The line is copied first, because the running sum must read the original values while the
    // line is overwritten.
    scratch.resize(static_cast<size_t>(count) * 4);
    for (int i = 0; i < count; ++i) {
        std::copy_n(line + static_cast<ptrdiff_t>(i) * stride, 4, scratch.begin() + i * 4);
    }
    const int window = 2 * radius + 1;
    for (int c = 0; c < 4; ++c) {
        int sum = 0;
        // The window is primed as if pixels before the start repeated the first pixel, so edges do
        // not darken towards transparent.
        for (int i = -radius; i <= radius; ++i) {
            sum += scratch[static_cast<size_t>(std::clamp(i, 0, count - 1)) * 4 + c];
        }
        for (int i = 0; i < count; ++i) {
            // Half the window is added before dividing, so the average is rounded rather than cut.
            line[static_cast<ptrdiff_t>(i) * stride + c] = static_cast<uchar>((sum + window / 2) / window);
            const int out = std::clamp(i - radius, 0, count - 1);
            // The sum slides one pixel by adding the pixel that enters and dropping the one that
            // leaves; with radius 2 at i = 0 it drops index 0 and adds index 3.
            const int in = std::clamp(i + radius + 1, 0, count - 1);
            sum += scratch[static_cast<size_t>(in) * 4 + c] - scratch[static_cast<size_t>(out) * 4 + c];
        }
    }
}

} // namespace

void Blur::apply(QImage& image, int radius)
{
    if (radius <= 0 || image.isNull()) {
        return;
    }
    // Blurring premultiplied values keeps transparent pixels from bleeding their colour into the
    // result.
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    const int w = image.width();
    const int h = image.height();
    const auto bpl = image.bytesPerLine();
    std::vector<uchar> scratch;
    // Three box passes approximate a Gaussian with a standard deviation of about radius / 2.
    const int box = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            boxLine(image.scanLine(y), w, 4, box, scratch);
        }
        for (int x = 0; x < w; ++x) {
            // Columns step by bytes per line, which may exceed width × 4.
            boxLine(image.bits() + static_cast<ptrdiff_t>(x) * 4, h, static_cast<int>(bpl), box, scratch);
        }
    }
}

QImage Blur::glow(const QPainterPath& shape, QSize size, const QColor& colour, int radius)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, colour);
    }
    apply(image, radius);
    return image;
}

void Blur::drawGlow(QPainter& painter, const QPainterPath& shape, const QColor& colour, int radius)
{
    // Work on the shape's neighbourhood only, in device pixels.
    const QTransform t = painter.worldTransform();
    const QPainterPath device = t.map(shape);
    // The margin of three radii leaves room for the spread of the three passes, each of which
    // reaches at most half a radius.
    const QRect area =
        device.boundingRect().toAlignedRect().adjusted(-3 * radius, -3 * radius, 3 * radius, 3 * radius);
    QImage image = glow(device.translated(-area.topLeft()), area.size(), colour, radius);
    painter.save();
    // The image is already in device pixels, so it is drawn with the transform reset, and the
    // transform is restored afterwards.
    painter.resetTransform();
    painter.drawImage(area.topLeft(), image);
    painter.restore();
}

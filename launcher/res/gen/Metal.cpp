/*
 * Paints flat shapes as embossed metal in one of six tones. Each tone is a six-stop colour ramp.
 * `gradient` turns that ramp into a Qt brush, and `shade` samples it at a point. `fillRaised` and
 * `strokeRaised` first rasterise the shape into a white coverage mask in device pixels, with a
 * margin for the shadow. `fillRaisedMask` then computes every pixel from that mask (ramp colour by
 * row, light on upper edges, shade on lower edges, a black shadow shifted down) and draws the
 * result with the painter's transform cleared. `engrave` draws straight onto the painter instead.
 */
#include "Metal.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

struct Stop
{
    double at;
    QColor colour;
};

using Ramp = std::array<Stop, 6>;

// Ramps are built once as statics. Every tone puts its stops at 0, about 0.2, 0.46, 0.56, 0.74 and
// 1. The dark stop at 0.56 sits between the bright upper band and a lighter band below it.
const Ramp& ramp(Metal::Tone tone)
{
    static const Ramp gold{{{0.00, QColor(255, 242, 196)},
                            {0.20, QColor(240, 201, 112)},
                            {0.46, QColor(176, 124, 48)},
                            {0.56, QColor(122, 78, 28)},
                            {0.74, QColor(205, 157, 76)},
                            {1.00, QColor(106, 66, 24)}}};
    static const Ramp paleGold{{{0.00, QColor(255, 250, 226)},
                                {0.22, QColor(252, 226, 158)},
                                {0.46, QColor(214, 166, 82)},
                                {0.56, QColor(160, 110, 44)},
                                {0.74, QColor(232, 190, 110)},
                                {1.00, QColor(140, 92, 36)}}};
    static const Ramp bronze{{{0.00, QColor(222, 170, 120)},
                              {0.22, QColor(170, 112, 64)},
                              {0.46, QColor(112, 66, 34)},
                              {0.56, QColor(78, 44, 22)},
                              {0.74, QColor(140, 90, 50)},
                              {1.00, QColor(62, 34, 18)}}};
    static const Ramp iron{{{0.00, QColor(150, 146, 142)},
                            {0.22, QColor(104, 100, 98)},
                            {0.46, QColor(66, 63, 62)},
                            {0.56, QColor(44, 42, 42)},
                            {0.74, QColor(82, 79, 77)},
                            {1.00, QColor(34, 32, 32)}}};
    static const Ramp blackened{{{0.00, QColor(150, 112, 74)},
                                 {0.22, QColor(96, 66, 42)},
                                 {0.46, QColor(56, 38, 26)},
                                 {0.56, QColor(36, 24, 18)},
                                 {0.74, QColor(70, 48, 32)},
                                 {1.00, QColor(26, 18, 14)}}};
    // Every ember stop has blue 0, and so does its edge light, so anything filled with this tone
    // leaves the blue channel empty.
    static const Ramp ember{{{0.00, QColor(255, 246, 0)},
                             {0.20, QColor(255, 214, 0)},
                             {0.46, QColor(214, 140, 0)},
                             {0.56, QColor(150, 84, 0)},
                             {0.74, QColor(236, 170, 0)},
                             {1.00, QColor(130, 70, 0)}}};
    switch (tone) {
    case Metal::Tone::Gold:
        return gold;
    case Metal::Tone::PaleGold:
        return paleGold;
    case Metal::Tone::Bronze:
        return bronze;
    case Metal::Tone::Iron:
        return iron;
    case Metal::Tone::Blackened:
        return blackened;
    case Metal::Tone::Ember:
        return ember;
    }
    // Reached only for a value outside the enum's listed tones.
    return gold;
}

QColor edgeLight(Metal::Tone tone)
{
    return tone == Metal::Tone::Ember ? QColor(255, 255, 0, 200) : QColor(255, 248, 225, 150);
}

} // namespace

QLinearGradient Metal::gradient(Tone tone, QPointF from, QPointF to)
{
    QLinearGradient g(from, to);
    for (const Stop& s : ramp(tone)) {
        g.setColorAt(s.at, s.colour);
    }
    return g;
}

// Interpolates linearly between the two stops around `t` and returns an opaque colour. For gold at
// t = 0.5, the stops at 0.46 and 0.56 give f = 0.4, so red = 176 + (122 − 176)·0.4 ≈ 154. A `t`
// above 1 returns the last stop's colour.
QColor Metal::shade(Tone tone, double t)
{
    const Ramp& r = ramp(tone);
    for (size_t i = 1; i < r.size(); ++i) {
        if (t <= r[i].at) {
            const double f = (t - r[i - 1].at) / (r[i].at - r[i - 1].at);
            const QColor& a = r[i - 1].colour;
            const QColor& b = r[i].colour;
            return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * f),
                                    static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * f),
                                    static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * f));
        }
    }
    return r.back().colour;
}

void Metal::fillRaised(QPainter& painter, const QPainterPath& shape, Tone tone, qreal relief, qreal grow)
{
    // Mapping to device space lines the mask's pixels up with the pixels it is drawn onto, and
    // makes the gradient run over device rows.
    const QPainterPath device = painter.worldTransform().map(shape);
    const QRectF ink = device.boundingRect().adjusted(-grow, -grow, grow, grow);
    // The margin leaves room below the shape for the shifted shadow. With relief 1.2, the margin
    // is ceil(2.4) + 2 = 5, while the shadow shift is round(1.8) = 2.
    const int margin = static_cast<int>(std::ceil(relief * 2)) + 2;
    const QRect box = ink.toAlignedRect().adjusted(-margin, -margin, margin, margin);
    // An empty shape has an empty box; returning here skips building a zero-sized mask.
    if (box.isEmpty()) {
        return;
    }
    QImage mask(box.size(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter m(&mask);
        m.setRenderHint(QPainter::Antialiasing);
        m.translate(-box.topLeft());
        m.fillPath(device, Qt::white);
        if (grow > 0) {
            // A round pen 2·grow wide extends the filled outline by `grow` on every side, corners
            // included.
            m.strokePath(device, QPen(Qt::white, 2 * grow, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
    }
    // The ink bounds, not the margin-padded box, are passed, so the ramp spans exactly the (grown)
    // shape.
    fillRaisedMask(painter, mask, box.topLeft(), tone, relief, ink.top(), ink.bottom());
}

void Metal::strokeRaised(QPainter& painter, const QPainterPath& path, qreal width, Tone tone, qreal relief)
{
    const QPainterPath device = painter.worldTransform().map(path);
    // The pen is centred on the path, so the band reaches half the width beyond the path's bounds
    // on each side.
    const QRectF ink = device.boundingRect().adjusted(-width / 2, -width / 2, width / 2, width / 2);
    const int margin = static_cast<int>(std::ceil(relief * 2)) + 2;
    const QRect box = ink.toAlignedRect().adjusted(-margin, -margin, margin, margin);
    QImage mask(box.size(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter m(&mask);
        m.setRenderHint(QPainter::Antialiasing);
        m.translate(-box.topLeft());
        m.strokePath(device, QPen(Qt::white, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    fillRaisedMask(painter, mask, box.topLeft(), tone, relief, ink.top(), ink.bottom());
}

void Metal::fillRaisedMask(QPainter& painter, const QImage& mask, QPoint at, Tone tone, qreal relief,
                           qreal top, qreal bottom)
{
    // Emboss from the mask: a pixel inside whose neighbour above is outside catches the light, one
    // whose neighbour below is outside is in shade; the shape's copy shifted down is its shadow.
    const int d = std::max(1, static_cast<int>(std::lround(relief)));
    // `d` is the light and shade offset and `sd` the shadow's downward shift, both whole pixels
    // and at least 1. Relief 1.2 gives d = 1 and sd = 2.
    const int sd = std::max(1, static_cast<int>(std::lround(relief * 1.5)));
    const int w = mask.width();
    const int h = mask.height();
    const QColor light = edgeLight(tone);
    const bool ember = tone == Tone::Ember;
    const double shadowAlpha = ember ? 220 / 255.0 : 200 / 255.0;
    // At least 1 so a zero-height shape does not divide by zero.
    const double span = std::max(1.0, bottom - top);
    auto coverage = [&mask, w, h](int x, int y) -> double {
        // Pixels outside the mask count as empty, so a shape touching the mask's border still gets
        // light and shade on that side.
        if (x < 0 || y < 0 || x >= w || y >= h) {
            return 0.0;
        }
        return qAlpha(reinterpret_cast<const QRgb*>(mask.constScanLine(y))[x]) / 255.0;
    };
    QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        // Colour depends only on the device row. With top 100, bottom 140, at.y 95 and y 25, the
        // row centre is 120.5, so t = 20.5 / 40 ≈ 0.51.
        const QColor metal = shade(tone, std::clamp((at.y() + y + 0.5 - top) / span, 0.0, 1.0));
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double m = coverage(x, y);
            const double shadow = coverage(x, y - sd) * shadowAlpha;
            double r = metal.redF();
            double g = metal.greenF();
            double b = metal.blueF();
            if (m > 0) {
                // Strongest where this pixel is covered but the pixel `d` rows above is not, which
                // is an upper edge. The colour is blended toward the light by that amount times
                // the light's alpha.
                const double lit = m * (1.0 - coverage(x, y - d)) * light.alphaF();
                r += (light.redF() - r) * lit;
                g += (light.greenF() - g) * lit;
                b += (light.blueF() - b) * lit;
                // A lower edge, where the pixel `d` rows below is empty, darkens the colour by up
                // to 55%.
                const double shaded = m * (1.0 - coverage(x, y + d)) * 0.55;
                r *= 1.0 - shaded;
                g *= 1.0 - shaded;
                b *= 1.0 - shaded;
            }
            // Metal over its own shadow (the shadow is black).
            const double a = m + shadow * (1.0 - m);
            // The output is premultiplied, so the colour is scaled by `m`, and the black shadow
            // adds only alpha. A fully shadowed pixel outside a non-ember shape gets colour 0 and
            // alpha 200.
            line[x] = qRgba(static_cast<int>(r * m * 255 + 0.5), static_cast<int>(g * m * 255 + 0.5),
                            static_cast<int>(b * m * 255 + 0.5), static_cast<int>(a * 255 + 0.5));
        }
    }
    painter.save();
    // The mask is already in device pixels, so any transform has to be cleared before drawing.
    painter.resetTransform();
    painter.drawImage(at, out);
    painter.restore();
}

void Metal::engrave(QPainter& painter, const QPainterPath& shape, qreal width)
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 0, 170), width));
    // The dark line is shifted up by half the width and the light one down by 0.6 of it; width 1.5
    // gives 0.75 up and 0.9 down.
    painter.drawPath(shape.translated(0, -width * 0.5));
    painter.setPen(QPen(QColor(255, 220, 170, 60), width));
    painter.drawPath(shape.translated(0, width * 0.6));
    painter.restore();
}

/*
 * Paints the launcher's buttons in three shapes, each in normal, hover, pressed and disabled
 * states. draw dispatches on the layout's shape. Medallion, plaque and gem each stack raised
 * metal, an enamel face and a label or symbol. A disabled button is drawn in its normal state and
 * then passed through dimmed. State picks colours through faceColours and the metal tones, adds
 * blurred glows on hover, and moves the face and label down slightly when pressed.
 */
#include "ButtonArt.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "Blur.h"
#include "Lettering.h"
#include "Metal.h"
#include "Ornament.h"
#include "Texture.h"

namespace {

QImage blank(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QPainterPath disc(QPointF c, qreal r)
{
    QPainterPath path;
    path.addEllipse(c, r, r);
    return path;
}

QPainterPath ring(QPointF c, qreal outer, qreal inner)
{
    QPainterPath path;
    path.addEllipse(c, outer, outer);
    path.addEllipse(c, inner, inner);
    return path; // odd-even fill: the inner circle is a hole
}

// A star of `points` tips between two radii, turned so a tip points straight up.
QPainterPath star(QPointF c, int points, qreal tip, qreal valley)
{
    QPainterPath path;
    // Tips and valleys alternate every π/points radians: 16 points give 32 vertices. The first
    // lies at -π/2, straight up because y grows downward.
    for (int i = 0; i < points * 2; ++i) {
        const qreal a = -M_PI / 2 + i * M_PI / points;
        const qreal r = (i % 2 == 0) ? tip : valley;
        const QPointF p = c + QPointF(std::cos(a) * r, std::sin(a) * r);
        if (i == 0) {
            path.moveTo(p);
        } else {
            path.lineTo(p);
        }
    }
    path.closeSubpath();
    return path;
}

// An elongated hexagon: a plate with pointed ends.
QPainterPath hexPlate(const QRectF& box, qreal point)
{
    QPainterPath path;
    const qreal mid = box.center().y();
    // Starts at the left tip and runs clockwise; `point` is how far each tip lies from the
    // straight top edge's ends.
    path.moveTo(box.left(), mid);
    path.lineTo(box.left() + point, box.top());
    path.lineTo(box.right() - point, box.top());
    path.lineTo(box.right(), mid);
    path.lineTo(box.right() - point, box.bottom());
    path.lineTo(box.left() + point, box.bottom());
    path.closeSubpath();
    return path;
}

struct FaceColours
{
    QColor core, middle, edge;
};

// Hover is brighter and pressed darker than the default. Disabled also gets the default, though
// every shape draws it from its normal image.
FaceColours faceColours(ButtonState state)
{
    switch (state) {
    case ButtonState::Hover:
        return {QColor(246, 104, 40), QColor(170, 34, 16), QColor(64, 8, 4)};
    case ButtonState::Pressed:
        return {QColor(120, 22, 14), QColor(76, 10, 8), QColor(22, 3, 3)};
    default:
        return {QColor(184, 40, 24), QColor(110, 14, 10), QColor(36, 4, 4)};
    }
}

Metal::Tone labelTone(ButtonState state)
{
    return state == ButtonState::Hover ? Metal::Tone::PaleGold : Metal::Tone::Gold;
}

qreal pressShift(ButtonState state)
{
    // A pressed face and label move down 1.5 pixels, or 0.9 on a gem.
    return state == ButtonState::Pressed ? 1.5 : 0.0;
}

} // namespace

QImage ButtonArt::draw(const SkinLayout::ButtonLayout& button, ButtonState state)
{
    // Labels in the layout are read as UTF-8.
    const QString label = QString::fromUtf8(button.label);
    switch (button.shape) {
    case SkinLayout::ButtonShape::Medallion:
        return medallion(button.size, label, state);
    case SkinLayout::ButtonShape::Plaque:
        return plaque(button.size, label, state);
    case SkinLayout::ButtonShape::Gem:
        return gem(button.size, button.symbol, state);
    }
    // Reached only for a shape value outside the three cases, and gives a null image.
    return {};
}

QImage ButtonArt::medallion(QSize size, const QString& label, ButtonState state)
{
    if (state == ButtonState::Disabled) {
        // Disabled recurses once into the normal drawing and dims that.
        return dimmed(medallion(size, label, ButtonState::Normal));
    }
    QImage image = blank(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size.width() / 2.0, size.height() / 2.0);
    // One pixel is kept clear of the edge so the antialiased rim is not clipped; a 150-pixel
    // button has outer 74.
    const qreal outer = std::min(size.width(), size.height()) / 2.0 - 1.0;
    // Above 70 the large style applies: a crown behind a narrower band, and a face 0.69 of outer
    // instead of 0.80 (74 gives about 51).
    const bool large = outer > 70;
    const qreal face = large ? outer * 0.69 : outer * 0.80;

    drawMedallionRing(p, c, outer, large, state);
    // The ring stays put while the face and label move down when pressed.
    const QPointF shifted = c + QPointF(0, pressShift(state));
    drawMedallionFace(p, shifted, face, state);
    // The large style splits the label after its second character, and the gap adds 5% of the face
    // radius between the lines.
    if (large) {
        // Two lines of two characters read better than one cramped line on a disc.
        drawLabel(p, label.left(2) + QLatin1Char('\n') + label.mid(2), shifted, face * 0.56, face * 0.05,
                  state);
    } else {
        // A small disc keeps one line with a relatively larger glyph, 0.62 of the face radius
        // against 0.56.
        drawLabel(p, label, shifted, face * 0.62, 0, state);
    }
    return image;
}

void ButtonArt::drawMedallionRing(QPainter& p, QPointF c, qreal outer, bool large, ButtonState state)
{
    // inner uses the same ratios as medallion's face radius, so the face fills the gold ring's
    // hole.
    const qreal band = large ? outer * 0.13 : outer * 0.17;
    const qreal inner = large ? outer * 0.69 : outer * 0.80;
    const Metal::Tone tone = state == ButtonState::Hover ? Metal::Tone::PaleGold : Metal::Tone::Gold;
    if (large) {
        // A dark iron crown of points behind the gold band.
        QPainterPath crown = star(c, 16, outer, inner + band + 3);
        // WindingFill merges the star with the disc, so the valleys between points are filled
        // solid.
        crown.addPath(disc(c, inner + band + 6));
        crown.setFillRule(Qt::WindingFill);
        Metal::fillRaised(p, crown, Metal::Tone::Iron, 1.2);
        QPainterPath inlay = star(c, 16, outer - 5, inner + band + 5);
        inlay.addPath(disc(c, inner + band + 4)); // odd-even: a hole in the middle
        Metal::fillRaised(p, inlay, Metal::Tone::Bronze, 0.8);
    }
    // The ring's hole reaches one pixel inside the face, so no gap shows between them.
    const QPainterPath gold = ring(c, inner + band, inner - 1);
    Metal::fillRaised(p, gold, tone, 1.2);
    // Engraved rings on the band's inner and outer edges.
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(60, 30, 8, 170), 1.0));
    // Two concentric lines one pixel apart, dark then light, read as a groove.
    p.drawEllipse(c, inner + band * 0.72, inner + band * 0.72);
    p.setPen(QPen(QColor(255, 240, 200, 110), 0.8));
    p.drawEllipse(c, inner + band * 0.72 + 1, inner + band * 0.72 + 1);
    p.restore();
    if (!large) {
        // On small medallions, four red diamonds sit in the band at top, right, bottom and left.
        for (int i = 0; i < 4; ++i) {
            const qreal a = -M_PI / 2 + i * M_PI / 2;
            const qreal r = inner + band * 0.36;
            Ornament::diamond(p, c + QPointF(std::cos(a) * r, std::sin(a) * r), 2.4, 3.2,
                              QColor(170, 20, 20));
        }
    }
    if (state == ButtonState::Hover) {
        p.save();
        // Clipping to a ring from 8 pixels inside the face edge to 6 past the band keeps the glow
        // close to the ring.
        p.setClipPath(ring(c, inner + band + 6, inner - 8));
        Blur::drawGlow(p, ring(c, inner + 2, inner - 2), QColor(255, 150, 40, 200), large ? 10 : 7);
        p.restore();
    }
}

void ButtonArt::drawMedallionFace(QPainter& p, QPointF c, qreal radius, ButtonState state)
{
    const FaceColours colours = faceColours(state);
    const QPainterPath face = disc(c, radius);
    // The focal point sits 0.3 of the radius above the centre, so the brightest enamel is high on
    // the face.
    QRadialGradient body(c, radius, c - QPointF(0, radius * 0.3));
    body.setColorAt(0.0, colours.core);
    body.setColorAt(0.62, colours.middle);
    body.setColorAt(1.0, colours.edge);
    p.save();
    p.fillPath(face, body);
    // Clipping to the face keeps the ticks, which reach past the rune circle, inside the disc.
    p.setClipPath(face);
    // Rune ring: a fine circle with ticks, as if engraved into the enamel.
    const qreal runeRadius = radius * 0.86;
    p.setPen(QPen(QColor(255, 190, 90, state == ButtonState::Hover ? 150 : 90), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, runeRadius, runeRadius);
    // Thirty-six ticks, one every 10 degrees; every third tick is longer, 5 pixels against 3.
    for (int i = 0; i < 36; ++i) {
        const qreal a = i * M_PI / 18;
        const qreal r0 = runeRadius + 1.5;
        const qreal r1 = runeRadius + ((i % 3 == 0) ? 5.0 : 3.0);
        p.drawLine(c + QPointF(std::cos(a) * r0, std::sin(a) * r0),
                   c + QPointF(std::cos(a) * r1, std::sin(a) * r1));
    }
    // Shadow under the ring's lip, deeper when pressed.
    QLinearGradient lip(c - QPointF(0, radius), c + QPointF(0, radius * 0.2));
    lip.setColorAt(0.0, QColor(0, 0, 0, state == ButtonState::Pressed ? 190 : 110));
    lip.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.fillPath(face, lip);
    // Glassy sheen on the upper half.
    QPainterPath sheen;
    sheen.addEllipse(QRectF(c.x() - radius * 0.72, c.y() - radius * 0.92, radius * 1.44, radius * 0.9));
    QLinearGradient shine(c - QPointF(0, radius * 0.92), c);
    shine.setColorAt(0.0, QColor(255, 230, 200, state == ButtonState::Pressed ? 20 : 60));
    shine.setColorAt(1.0, QColor(255, 230, 200, 0));
    p.fillPath(sheen, shine);
    p.restore();
}

void ButtonArt::drawLabel(QPainter& p, const QString& label, QPointF centre, qreal pixelSize, qreal lineGap,
                          ButtonState state)
{
    const QFont font = Lettering::font(Lettering::labelFamily(), pixelSize, QFont::Bold);
    const QStringList lines = label.split(QLatin1Char('\n'));
    const qreal step = pixelSize + lineGap;
    QPainterPath text;
    for (int i = 0; i < lines.size(); ++i) {
        // dy centres the block of lines: two lines sit half a step above and below the centre.
        const qreal dy = (i - (lines.size() - 1) / 2.0) * step;
        // Short labels get spaced out so they fill the plate like the longer ones.
        const qreal tracking =
            lines[i].size() <= 2 && lines.size() == 1 ? pixelSize * 0.35 : pixelSize * 0.04;
        text.addPath(Lettering::centredPath(lines[i], font, centre + QPointF(0, dy), tracking));
    }
    if (state == ButtonState::Hover) {
        // The glow blur grows with the text size but never drops below 4.
        Blur::drawGlow(p, text, QColor(255, 170, 60, 210), std::max(4, qRound(pixelSize * 0.3)));
    }
    // Thicken the brush strokes slightly so they hold up at button sizes.
    Lettering::drawMetalText(p, text, labelTone(state), std::max(1.2, pixelSize * 0.07),
                             QColor(24, 10, 4, 230), std::max(0.3, pixelSize * 0.018));
}

QImage ButtonArt::plaque(QSize size, const QString& label, ButtonState state)
{
    if (state == ButtonState::Disabled) {
        return dimmed(plaque(size, label, ButtonState::Normal));
    }
    QImage image = blank(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The plate keeps clear of the top and bottom few pixels, where the minimise button and the
    // neighbouring plates come close.
    const QRectF box(1.5, 9.5, size.width() - 3.0, size.height() - 19.0);
    const qreal point = 13;
    // The face has the frame's shape, inset 4.5 by 4 pixels with its tips shortened by 2, which
    // leaves a metal border.
    const QPainterPath frame = hexPlate(box, point);
    const QPainterPath face = hexPlate(box.adjusted(4.5, 4, -4.5, -4), point - 2);
    // Pressed plaques turn bronze as well as darker.
    const Metal::Tone tone = state == ButtonState::Hover     ? Metal::Tone::PaleGold
                             : state == ButtonState::Pressed ? Metal::Tone::Bronze
                                                             : Metal::Tone::Gold;
    Metal::fillRaised(p, frame, tone, 1.2);

    const FaceColours colours = faceColours(state);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0.0, colours.middle);
    fill.setColorAt(0.55, colours.middle.darker(140));
    fill.setColorAt(1.0, colours.edge);
    p.save();
    p.fillPath(face, fill);
    p.setClipPath(face);
    // The brushed texture is laid at 18% opacity and clipped to the face; opacity is restored
    // before the later fills.
    p.setOpacity(0.18);
    p.drawImage(0, 0, Texture::brushed(size, QColor(128, 128, 128), 41));
    p.setOpacity(1.0);
    if (state == ButtonState::Hover) {
        QRadialGradient heat(box.center(), box.width() * 0.45);
        heat.setColorAt(0.0, QColor(255, 120, 40, 110));
        heat.setColorAt(1.0, QColor(255, 120, 40, 0));
        p.fillPath(face, heat);
    }
    QLinearGradient lip(box.topLeft(), box.bottomLeft());
    // The shadow under the lip fades out by 40% of the plate's height and is deeper when pressed.
    lip.setColorAt(0.0, QColor(0, 0, 0, state == ButtonState::Pressed ? 170 : 90));
    lip.setColorAt(0.4, QColor(0, 0, 0, 0));
    p.fillPath(face, lip);
    p.restore();
    // Fine gold inner line and studs at the points.
    p.setPen(QPen(QColor(236, 190, 100, state == ButtonState::Pressed ? 60 : 110), 0.8));
    p.setBrush(Qt::NoBrush);
    p.drawPath(hexPlate(box.adjusted(7.5, 6.5, -7.5, -6.5), point - 4));
    Ornament::rivet(p, QPointF(box.left() + 6.5, box.center().y()), 1.9);
    Ornament::rivet(p, QPointF(box.right() - 6.5, box.center().y()), 1.9);

    // Labels longer than two characters get a slightly smaller glyph, 19.5 pixels against 21.
    const qreal pixel = label.size() > 2 ? 19.5 : 21.0;
    drawLabel(p, label, box.center() + QPointF(0, pressShift(state)), pixel, 0, state);
    return image;
}

QImage ButtonArt::gem(QSize size, SkinLayout::ButtonSymbol symbol, ButtonState state)
{
    if (state == ButtonState::Disabled) {
        return dimmed(gem(size, symbol, ButtonState::Normal));
    }
    QImage image = blank(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size.width() / 2.0, size.height() / 2.0);
    const qreal r = std::min(size.width(), size.height()) / 2.0 - 1.2;
    const Metal::Tone tone = state == ButtonState::Hover ? Metal::Tone::PaleGold : Metal::Tone::Gold;
    Metal::fillRaised(p, disc(c, r), tone, 1.0);
    const qreal faceRadius = r * 0.70;
    const QPointF shifted = c + QPointF(0, pressShift(state) * 0.6);
    // Hover starts from the Normal colours and then takes its own by symbol: a hotter red for
    // Close, amber for any other symbol.
    FaceColours colours = faceColours(state == ButtonState::Hover ? ButtonState::Normal : state);
    if (state == ButtonState::Hover) {
        colours = symbol == SkinLayout::ButtonSymbol::Close
                      ? FaceColours{QColor(255, 90, 40), QColor(190, 30, 14), QColor(80, 8, 4)}
                      : FaceColours{QColor(230, 150, 60), QColor(150, 80, 24), QColor(60, 26, 6)};
    }
    QRadialGradient body(shifted, faceRadius, shifted - QPointF(0, faceRadius * 0.4));
    // darker(100) leaves the colour as it is, so only hover keeps the bright core; darker(160)
    // divides brightness by 1.6.
    body.setColorAt(0.0, colours.core.darker(state == ButtonState::Hover ? 100 : 160));
    body.setColorAt(0.7, colours.middle.darker(160));
    body.setColorAt(1.0, colours.edge);
    p.fillPath(disc(shifted, faceRadius), body);
    p.setPen(QPen(QColor(0, 0, 0, 150), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(shifted, faceRadius, faceRadius);
    drawSymbol(p, symbol, shifted, faceRadius, state);
    return image;
}

void ButtonArt::drawSymbol(QPainter& p, SkinLayout::ButtonSymbol symbol, QPointF c, qreal r,
                           ButtonState state)
{
    QPainterPath stroke;
    // Close draws two diagonals of half-length arm; any other symbol draws one bar a little below
    // the centre, 1.1 arms each side.
    const qreal arm = r * 0.52;
    if (symbol == SkinLayout::ButtonSymbol::Close) {
        stroke.moveTo(c + QPointF(-arm, -arm));
        stroke.lineTo(c + QPointF(arm, arm));
        stroke.moveTo(c + QPointF(arm, -arm));
        stroke.lineTo(c + QPointF(-arm, arm));
    } else {
        stroke.moveTo(c + QPointF(-arm * 1.1, arm * 0.35));
        stroke.lineTo(c + QPointF(arm * 1.1, arm * 0.35));
    }
    QPainterPathStroker stroker;
    // The stroke width scales with the face but never drops below 2.2 pixels.
    stroker.setWidth(std::max(2.2, r * 0.26));
    stroker.setCapStyle(Qt::RoundCap);
    // The stroke becomes a filled outline, so it can glow and take the metal finish like label
    // text.
    const QPainterPath shape = stroker.createStroke(stroke);
    if (state == ButtonState::Hover) {
        Blur::drawGlow(p, shape, QColor(255, 200, 90, 220), 4);
    }
    Lettering::drawMetalText(p, shape,
                             state == ButtonState::Hover ? Metal::Tone::PaleGold : Metal::Tone::Gold, 0.9);
}

QImage ButtonArt::dimmed(const QImage& image)
{
    // Converted to straight ARGB so the channel maths sees true colour, not values scaled by
    // alpha.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb px = line[x];
            // Mostly grey and darker, keeping a trace of the metal's warmth so the dormant button
            // still belongs to the frame.
            const int grey = (qRed(px) * 30 + qGreen(px) * 59 + qBlue(px) * 11) / 100;
            // Mixes 80% grey with 20% of the channel, scales by 0.66 and adds 8: white becomes 168
            // + 8 = 176, black becomes 8.
            auto dim = [grey](int channel) { return (grey * 80 + channel * 20) / 100 * 66 / 100 + 8; };
            line[x] = qRgba(dim(qRed(px)), dim(qGreen(px)), dim(qBlue(px)), qAlpha(px));
        }
    }
    // Converted back so it matches the premultiplied images the other states return.
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

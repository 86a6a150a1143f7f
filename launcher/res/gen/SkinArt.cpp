#include "SkinArt.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QRadialGradient>
#include <cmath>

#include "Blur.h"
#include "Lettering.h"
#include "Metal.h"
#include "Ornament.h"
#include "Texture.h"
#include "launcher/core/SkinLayout.h"

namespace {

using namespace SkinLayout;

// The frame is symmetric about the page's centre line.
constexpr qreal kAxis = kPageRect.x() + kPageRect.width() / 2.0;
constexpr QRectF kSlab{92.5, 208, 840, 460};
constexpr qreal kChamfer = 26;
constexpr QRectF kLeftPanel{106, 232, 136, 308};
constexpr QRectF kRightPanel{782, 232, 136, 272};
constexpr QRectF kStatusPanel{294, 542, 432, 88};
constexpr QPointF kEnterCentre{820.5, 605.5};
constexpr qreal kEnterSocket = 85;
constexpr QPointF kRegisterCentre{230.5, 608.5};
constexpr qreal kRegisterSocket = 56;
constexpr QPointF kEmblem{kAxis, 100};
const QColor kStoneDark(16, 13, 12);
const QColor kStoneLight(58, 48, 42);
const QColor kPageFill(13, 10, 9);
const QColor kRecessFill(20, 15, 13);

QPainterPath chamferedRect(const QRectF& r, qreal c)
{
    QPainterPath path;
    path.moveTo(r.left() + c, r.top());
    path.lineTo(r.right() - c, r.top());
    path.lineTo(r.right(), r.top() + c);
    path.lineTo(r.right(), r.bottom() - c);
    path.lineTo(r.right() - c, r.bottom());
    path.lineTo(r.left() + c, r.bottom());
    path.lineTo(r.left(), r.bottom() - c);
    path.lineTo(r.left(), r.top() + c);
    path.closeSubpath();
    return path;
}

QPainterPath circle(QPointF c, qreal r)
{
    QPainterPath path;
    path.addEllipse(c, r, r);
    return path;
}

// The union of shapes, by non-zero winding (path booleans on curves are slow and not needed to fill).
QPainterPath merged(std::initializer_list<QPainterPath> parts)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    for (const QPainterPath& part : parts) {
        path.addPath(part);
    }
    return path;
}

QPainterPath symmetric(const QPainterPath& leftHalf)
{
    return merged({leftHalf, Ornament::mirrorX(leftHalf, kAxis)});
}

// Everything but `hole`, for clipping.
QPainterPath outside(const QPainterPath& hole)
{
    QPainterPath path;
    path.addRect(QRectF(QPointF(0, 0), kSkinSize));
    path.addPath(hole);
    path.setFillRule(Qt::OddEvenFill);
    return path;
}

// The band under the crest that carries the game's name.
QPainterPath nameBand()
{
    QPainterPath path;
    path.moveTo(196, 216);
    path.lineTo(236, 156);
    path.lineTo(2 * kAxis - 236, 156);
    path.lineTo(2 * kAxis - 196, 216);
    path.closeSubpath();
    return path;
}

// The recessed plate inside the name band.
QPainterPath nameplate()
{
    QPainterPath path;
    const qreal top = 168;
    const qreal bottom = 208;
    const qreal mid = (top + bottom) / 2;
    path.moveTo(236, mid);
    path.lineTo(256, top);
    path.lineTo(2 * kAxis - 256, top);
    path.lineTo(2 * kAxis - 236, mid);
    path.lineTo(2 * kAxis - 256, bottom);
    path.lineTo(256, bottom);
    path.closeSubpath();
    return path;
}

// Coverage of the pixels inside `shape` between `from` and `to` pixels from its edge.
QImage insideBand(const QPainterPath& shape, qreal from, qreal to)
{
    QImage band(kSkinSize, QImage::Format_ARGB32_Premultiplied);
    band.fill(Qt::transparent);
    QPainter m(&band);
    m.setRenderHint(QPainter::Antialiasing);
    m.strokePath(shape, QPen(Qt::white, 2 * to, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    m.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    m.strokePath(shape, QPen(Qt::white, 2 * from, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    m.fillPath(outside(shape), Qt::white);
    return band;
}

} // namespace

QPainterPath SkinArt::slab()
{
    return chamferedRect(kSlab, kChamfer);
}

QPainterPath SkinArt::crest()
{
    // Ogee arch rising from the name band to a point.
    QPainterPath arch;
    arch.moveTo(kAxis - 92, 170);
    arch.cubicTo(kAxis - 92, 110, kAxis - 30, 92, kAxis, 18);
    arch.cubicTo(kAxis + 30, 92, kAxis + 92, 110, kAxis + 92, 170);
    arch.closeSubpath();
    return merged({arch, nameBand()});
}

QPainterPath SkinArt::wings()
{
    // Curved horns fanning out from each side, swept upwards like folded wings.
    QPainterPath left;
    left.setFillRule(Qt::WindingFill);
    const struct
    {
        qreal y, angle, length, width, bend;
    } horns[] = {{262, 200, 70, 26, 34},
                 {318, 190, 84, 28, 30},
                 {380, 180, 82, 28, 26},
                 {440, 170, 70, 26, 22},
                 {496, 160, 50, 22, 18}};
    for (const auto& h : horns) {
        left.addPath(Ornament::horn({kSlab.left() + 10, h.y}, h.angle, h.length, h.width, h.bend));
    }
    return symmetric(left);
}

QPainterPath SkinArt::finials()
{
    return symmetric(Ornament::finial({kSlab.left() + 34, kSlab.top() + 4}, -90, 58));
}

QPainterPath SkinArt::pendant()
{
    QPainterPath path;
    path.moveTo(kAxis - 70, kSlab.bottom() - 4);
    path.lineTo(kAxis + 70, kSlab.bottom() - 4);
    path.cubicTo(kAxis + 40, kSlab.bottom() + 6, kAxis + 20, kSlab.bottom() + 10, kAxis, kSlab.bottom() + 28);
    path.cubicTo(kAxis - 20, kSlab.bottom() + 10, kAxis - 40, kSlab.bottom() + 6, kAxis - 70,
                 kSlab.bottom() - 4);
    path.closeSubpath();
    return path;
}

QPainterPath SkinArt::sockets()
{
    return merged({circle(kEnterCentre, kEnterSocket + 4), circle(kRegisterCentre, kRegisterSocket + 4)});
}

QPainterPath SkinArt::silhouette()
{
    return merged({slab(), crest(), pendant(), sockets(), wings(), finials()});
}

QImage SkinArt::draw()
{
    QImage layer(kSkinSize, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        drawWings(p);
        // One outline for the union (cheap here: few curves), so the moulding follows only the
        // outer edge and not the seams between the parts.
        const QPainterPath body = merged({slab(), crest(), pendant(), sockets()}).simplified();
        drawBody(p, body);
        drawRim(p, body);
        drawCrest(p);
        drawLogo(p);
        drawSidePanels(p);
        drawStatusPanel(p);
        drawPageFrame(p);
        drawSockets(p);
        drawStuds(p);
        // The page window covers this rectangle; keep it one plain colour so nothing of the frame
        // peeks out around a page that loads late.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(kPageRect, kPageFill);
    }
    QImage skin(kSkinSize, QImage::Format_ARGB32_Premultiplied);
    skin.fill(Qt::transparent);
    QPainter p(&skin);
    p.setRenderHint(QPainter::Antialiasing);
    drawShadow(p, silhouette());
    p.drawImage(0, 0, layer);
    p.end();
    return skin.convertToFormat(QImage::Format_ARGB32);
}

void SkinArt::drawShadow(QPainter& p, const QPainterPath& body)
{
    // A soft shadow below the frame, so it lifts off whatever desktop lies behind it; it fades out
    // before the image's edge so the window's outline never shows as a cut.
    QImage shadow = Blur::glow(body.translated(0, 4), kSkinSize, QColor(0, 0, 0, 150), 10);
    {
        QPainter fade(&shadow);
        fade.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        const int margin = 10;
        const QRectF all(QPointF(0, 0), kSkinSize);
        QLinearGradient top(0, 0, 0, margin);
        QLinearGradient bottom(0, all.bottom(), 0, all.bottom() - margin);
        QLinearGradient left(0, 0, margin, 0);
        QLinearGradient right(all.right(), 0, all.right() - margin, 0);
        for (QLinearGradient* g : {&top, &bottom, &left, &right}) {
            g->setColorAt(0.0, Qt::black);
            g->setColorAt(1.0, Qt::transparent);
            fade.fillRect(all, *g);
        }
    }
    p.drawImage(0, 0, shadow);
}

void SkinArt::drawBody(QPainter& p, const QPainterPath& body)
{
    p.save();
    p.setClipPath(body);
    p.drawImage(0, 0, Texture::stone(kSkinSize, kStoneDark, kStoneLight, 1913));
    // Light falls from above: a warm top, a dark foot, and darker sides.
    QLinearGradient fall(0, 0, 0, kSkinSize.height());
    fall.setColorAt(0.0, QColor(90, 60, 30, 40));
    fall.setColorAt(0.45, QColor(0, 0, 0, 0));
    fall.setColorAt(1.0, QColor(0, 0, 0, 120));
    p.fillRect(QRect(QPoint(0, 0), kSkinSize), fall);
    QRadialGradient vignette(QPointF(kAxis, 380), 560);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 140));
    p.fillRect(QRect(QPoint(0, 0), kSkinSize), vignette);
    p.restore();
}

void SkinArt::drawRim(QPainter& p, const QPainterPath& body)
{
    // A gilded moulding just inside the outline, a dark edge on it, and a fine line further in.
    Metal::fillRaisedMask(p, insideBand(body, 3, 8), {0, 0}, Metal::Tone::Gold, 1.0, 0, kSkinSize.height());
    p.save();
    p.setPen(QPen(QColor(12, 6, 2, 230), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    p.restore();
    QImage fine = insideBand(body, 13.5, 15);
    {
        QPainter m(&fine);
        m.setCompositionMode(QPainter::CompositionMode_SourceIn);
        m.fillRect(fine.rect(), QColor(200, 150, 80, 90));
    }
    p.drawImage(0, 0, fine);
}

void SkinArt::drawWings(QPainter& p)
{
    const QPainterPath blades = wings();
    Metal::fillRaised(p, blades, Metal::Tone::Blackened, 1.2);
    // Gilded edges, brighter along the upper side where the light falls.
    p.save();
    p.setClipPath(blades);
    p.strokePath(blades, QPen(QColor(200, 150, 76, 220), 3.5));
    p.strokePath(blades.translated(0, 1.5), QPen(QColor(255, 228, 160, 150), 1.5));
    p.restore();
    p.save();
    p.setPen(QPen(QColor(10, 5, 2, 220), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(blades);
    p.restore();
}

void SkinArt::drawCrest(QPainter& p)
{
    // The name band: a recessed plate across the top of the frame.
    drawRecess(p, nameplate(), QColor(24, 14, 10), 1.0);

    // Emblem in the arch: a radiant gold ring holding a red stone.
    QPainterPath rays;
    for (int i = 0; i < 12; ++i) {
        const qreal a = i * 30.0;
        rays.addPath(Ornament::blade(kEmblem, a - 90, i % 3 == 0 ? 52 : 40, 11));
    }
    rays.setFillRule(Qt::WindingFill);
    Blur::drawGlow(p, circle(kEmblem, 34), QColor(255, 120, 30, 90), 20);
    Metal::fillRaised(p, rays, Metal::Tone::Bronze, 1.0);
    QPainterPath ring = circle(kEmblem, 29);
    ring.addPath(circle(kEmblem, 20)); // odd-even: a hole in the middle
    Metal::fillRaised(p, ring, Metal::Tone::Gold, 1.2);
    Ornament::gem(p, kEmblem, 14, QColor(190, 18, 18));
    // Finial at the arch's point and scrolls on its shoulders.
    const QPainterPath shoulders = merged({Ornament::mirroredScrolls({kAxis, 150}, 30, -10, 64, -0.85, 7),
                                           Ornament::finial({kAxis, 36}, -90, 30)});
    Metal::fillRaised(p, shoulders, Metal::Tone::Gold, 1.0);
    Metal::fillRaised(p, finials(), Metal::Tone::Gold, 1.2);
}

void SkinArt::drawLogo(QPainter& p)
{
    const QFont font = Lettering::font(Lettering::titleFamily(), 44, QFont::Normal);
    const QPainterPath name = Lettering::centredPath(QStringLiteral("ORVANNA"), font, {kAxis, 188}, 9);
    Blur::drawGlow(p, name, QColor(255, 140, 40, 120), 14);
    Lettering::drawMetalText(p, name, Metal::Tone::PaleGold, 1.6);
    // Rules with diamond ends either side of the name.
    const QRectF ink = name.boundingRect();
    for (int side : {-1, 1}) {
        const qreal x0 = side < 0 ? ink.left() - 16 : ink.right() + 16;
        const qreal x1 = side < 0 ? 262 : 2 * kAxis - 262;
        QPainterPath rule;
        rule.addRect(QRectF(std::min(x0, x1), 187, std::abs(x1 - x0), 2.4));
        Metal::fillRaised(p, rule, Metal::Tone::Gold, 0.6);
        Ornament::diamond(p, {x1, 188.2}, 4, 6, QColor(170, 20, 20));
        Ornament::diamond(p, {x0, 188.2}, 2.5, 3.5, QColor(230, 180, 90));
    }
}

void SkinArt::drawPageFrame(QPainter& p)
{
    // A gilded moulding around the page, with rosettes at its corners.
    const QRectF page = kPageRect;
    QPainterPath outer;
    outer.addRect(page.adjusted(-9, -9, 9, 9));
    QPainterPath inner;
    inner.addRect(page);
    outer.addPath(inner); // odd-even: the page is a hole in the moulding
    Metal::fillRaised(p, outer, Metal::Tone::Gold, 1.2);
    p.save();
    p.setPen(QPen(QColor(70, 38, 10, 200), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(page.adjusted(-4.5, -4.5, 4.5, 4.5));
    p.restore();
    // Studs on the moulding, kept off the page itself.
    p.save();
    p.setClipPath(outside(inner));
    const QRectF line = page.adjusted(-4.5, -4.5, 4.5, 4.5);
    for (const QPointF corner : {line.topLeft(), line.topRight(), line.bottomLeft(), line.bottomRight()}) {
        Ornament::diamond(p, corner, 6, 6, QColor(160, 18, 18));
    }
    for (const QPointF mid :
         {QPointF(line.center().x(), line.top()), QPointF(line.center().x(), line.bottom())}) {
        Ornament::diamond(p, mid, 12, 4.5, QColor(160, 18, 18));
    }
    p.restore();
}

void SkinArt::drawSidePanels(QPainter& p)
{
    for (const QRectF& panel : {kLeftPanel, kRightPanel}) {
        const QPainterPath area = chamferedRect(panel, 12);
        drawRecess(p, area, kRecessFill, 1.2);
        drawLattice(p, area);
    }

    // The left panel's relief: a gilded staff with scrolls and a stone at its middle.
    const qreal x = kLeftPanel.center().x();
    const qreal top = kLeftPanel.top() + 22;
    const qreal bottom = kLeftPanel.bottom() - 22;
    const qreal mid = (top + bottom) / 2;
    QPainterPath staff;
    staff.addRect(QRectF(x - 2.5, top + 20, 5, bottom - top - 40));
    staff.addPath(Ornament::finial({x, top + 26}, -90, 30));
    staff.addPath(Ornament::finial({x, bottom - 26}, 90, 30));
    for (qreal y : {mid - 80, mid + 80}) {
        staff.addPath(Ornament::mirroredScrolls({x, y}, 3, -30, 46, -0.9, 5));
        staff.addPath(Ornament::mirroredScrolls({x, y + 6}, 3, 30, 40, 0.9, 4));
    }
    staff.addPath(circle({x, mid}, 24));
    staff.setFillRule(Qt::WindingFill);
    Blur::drawGlow(p, circle({x, mid}, 20), QColor(255, 90, 20, 80), 26);
    Metal::fillRaised(p, staff, Metal::Tone::Gold, 1.0);
    Ornament::gem(p, {x, mid}, 14, QColor(180, 16, 16));
}

void SkinArt::drawStatusPanel(QPainter& p)
{
    drawRecess(p, chamferedRect(kStatusPanel, 10), QColor(11, 8, 7), 1.2);
    // Troughs for the two bars, a little larger than the bars themselves.
    for (const QPoint bar : {kUpperBar.On(kSkinSize), kLowerBar.On(kSkinSize)}) {
        const QRectF trough(bar.x() - 2, bar.y() - 2, kBarSize.width() + 4, kBarSize.height() + 4);
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(3, 2, 2));
        p.drawRoundedRect(trough, 2, 2);
        p.setPen(QPen(QColor(120, 84, 40, 150), 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(trough.adjusted(-0.5, -0.5, 0.5, 0.5), 2.5, 2.5);
        p.restore();
    }
}

void SkinArt::drawSockets(QPainter& p)
{
    for (const auto& [centre, radius] :
         {std::pair{kEnterCentre, kEnterSocket}, std::pair{kRegisterCentre, kRegisterSocket}}) {
        QPainterPath rim = circle(centre, radius + 4);
        rim.addPath(circle(centre, radius - 3)); // odd-even: a ring
        p.save();
        p.setClipRegion(QRegion(QRect(QPoint(0, 0), kSkinSize)).subtracted(QRegion(kPageRect)));
        Blur::drawGlow(p, circle(centre, radius), QColor(0, 0, 0, 220), 10);
        Metal::fillRaised(p, rim, Metal::Tone::Gold, 1.2);
        QRadialGradient hollow(centre, radius);
        hollow.setColorAt(0.0, QColor(40, 8, 6));
        hollow.setColorAt(0.8, QColor(14, 6, 5));
        hollow.setColorAt(1.0, QColor(4, 2, 2));
        p.fillPath(circle(centre, radius - 3), hollow);
        p.restore();
    }
}

void SkinArt::drawStuds(QPainter& p)
{
    // Studs where the moulding turns the slab's corners, and a stone on the pendant.
    const qreal in = 5.5;
    for (const QPointF corner : {QPointF(kSlab.left() + in, kSlab.top() + kChamfer + 2),
                                 QPointF(kSlab.left() + kChamfer + 2, kSlab.top() + in),
                                 QPointF(kSlab.left() + in, kSlab.bottom() - kChamfer - 2),
                                 QPointF(kSlab.left() + kChamfer + 2, kSlab.bottom() - in)}) {
        Ornament::rivet(p, corner, 3.2);
        Ornament::rivet(p, {2 * kAxis - corner.x(), corner.y()}, 3.2);
    }
    Ornament::gem(p, {kAxis, kSlab.bottom() + 9}, 6.5, QColor(180, 16, 16));
}

void SkinArt::drawLattice(QPainter& p, const QPainterPath& area)
{
    // A faint engraved diamond lattice, so the panels read as worked metal rather than a void.
    const qreal step = 18;
    const QRectF box = area.boundingRect();
    p.save();
    p.setClipPath(area);
    for (int pass = 0; pass < 2; ++pass) {
        // A dark groove with a faint lit edge just below it.
        p.setPen(pass == 0 ? QPen(QColor(0, 0, 0, 90), 1.2) : QPen(QColor(255, 214, 150, 16), 1.0));
        const qreal dy = pass == 0 ? 0 : 1.2;
        for (qreal k = -box.height(); k < box.width() + box.height(); k += step) {
            p.drawLine(QPointF(box.left() + k, box.top() + dy),
                       QPointF(box.left() + k - box.height(), box.bottom() + dy));
            p.drawLine(QPointF(box.left() + k - box.height(), box.top() + dy),
                       QPointF(box.left() + k, box.bottom() + dy));
        }
    }
    // Darken towards the panel's middle so the lattice fades behind the ornament and the buttons.
    QRadialGradient hush(box.center(), box.height() * 0.55);
    hush.setColorAt(0.0, QColor(20, 15, 13, 200));
    hush.setColorAt(1.0, QColor(20, 15, 13, 0));
    p.fillPath(area, hush);
    p.restore();
}

void SkinArt::drawRecess(QPainter& p, const QPainterPath& area, const QColor& fill, qreal edge)
{
    p.save();
    p.fillPath(area, fill);
    p.setClipPath(area);
    // Inner shadow from the top edge.
    QPainterPathStroker stroker;
    stroker.setWidth(10);
    p.setOpacity(0.85);
    Blur::drawGlow(p, stroker.createStroke(area).translated(0, 3), QColor(0, 0, 0, 200), 8);
    p.setOpacity(1.0);
    p.restore();
    if (edge > 0) {
        p.save();
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 0, 0, 200), edge * 1.6));
        p.drawPath(area);
        p.setPen(QPen(QColor(214, 164, 86, 170), edge));
        p.drawPath(area.translated(0, 0.8));
        p.restore();
    }
}

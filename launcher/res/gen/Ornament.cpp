/*
 * Builds decorative outlines as painter paths and paints small metal fittings. `scrollSpine` and
 * `horn` make polylines that curve as they go, and `taper` turns any polyline into a closed
 * outline whose width varies along it. `scroll`, `finial` and `mirroredScrolls` combine these into
 * filled shapes with the winding fill rule, with `mirrorX` and `mirrorY` reflecting them about an
 * axis. `gem`, `rivet` and `diamond` paint directly, setting stones in raised gold through
 * Metal::fillRaised.
 */
#include "Ornament.h"

#include <QPainter>
#include <QRadialGradient>
#include <QTransform>
#include <cmath>

#include "Metal.h"

namespace {

constexpr qreal kDegree = M_PI / 180.0;

QPointF direction(qreal degrees)
{
    return {std::cos(degrees * kDegree), std::sin(degrees * kDegree)};
}

} // namespace

QVector<QPointF> Ornament::scrollSpine(QPointF start, qreal angle, qreal length, qreal curl)
{
    // Curvature grows along the line (an Euler spiral), so it runs straight and then coils.
    const int steps = 90;
    // 90 steps give 91 points. Curvature is divided by `length`, so the total turn depends only on
    // `curl`: about curl·(0.15 + 3.2/4) = 0.95·curl full turns. The sign of `curl` sets which way
    // it coils.
    const qreal ds = length / steps;
    QVector<QPointF> points;
    points.reserve(steps + 1);
    QPointF p = start;
    qreal heading = angle * kDegree;
    points.append(p);
    for (int i = 1; i <= steps; ++i) {
        const qreal s = static_cast<qreal>(i) / steps;
        const qreal curvature = curl * (0.15 + 3.2 * s * s * s) / length;
        heading += curvature * ds * 2.0 * M_PI;
        p += QPointF(std::cos(heading), std::sin(heading)) * ds;
        points.append(p);
    }
    return points;
}

QPainterPath Ornament::taper(const QVector<QPointF>& spine, qreal startWidth, qreal endWidth)
{
    QPainterPath path;
    const int n = static_cast<int>(spine.size());
    if (n < 2) {
        return path;
    }
    QVector<QPointF> left;
    QVector<QPointF> right;
    for (int i = 0; i < n; ++i) {
        // The tangent comes from the neighbours on either side, and from one side at the two ends.
        // Two equal neighbouring points give a zero tangent, which leaves the width there at zero.
        const QPointF a = spine[std::max(0, i - 1)];
        const QPointF b = spine[std::min(n - 1, i + 1)];
        QPointF tangent = b - a;
        const qreal len = std::hypot(tangent.x(), tangent.y());
        if (len > 0) {
            tangent /= len;
        }
        const QPointF normal(-tangent.y(), tangent.x());
        const qreal t = static_cast<qreal>(i) / (n - 1);
        // Swell a little after the start, like a pen stroke.
        const qreal w = (startWidth + (endWidth - startWidth) * t) * (1.0 + 0.25 * std::sin(t * M_PI)) / 2;
        left.append(spine[i] + normal * w);
        right.append(spine[i] - normal * w);
    }
    // The outline runs forward along one side and back along the other, so the two sides join at
    // the ends into one closed shape.
    path.moveTo(left.first());
    for (int i = 1; i < n; ++i) {
        path.lineTo(left[i]);
    }
    for (int i = n - 1; i >= 0; --i) {
        path.lineTo(right[i]);
    }
    path.closeSubpath();
    return path;
}

QPainterPath Ornament::scroll(QPointF start, qreal angle, qreal length, qreal curl, qreal width)
{
    const QVector<QPointF> spine = scrollSpine(start, angle, length, curl);
    QPainterPath path = taper(spine, width, width * 0.45);
    // A round knob of radius 0.55·width sits at the coiled end.
    const qreal ball = width * 0.55;
    path.addEllipse(spine.last(), ball, ball);
    // Winding fill unites the knob, the coil and any place where the outline crosses itself.
    // QPainterPath's default odd-even rule would leave holes where they overlap.
    path.setFillRule(Qt::WindingFill);
    return path;
}

QPainterPath Ornament::mirrorX(const QPainterPath& path, qreal axisX)
{
    QTransform t;
    // Reflects about the vertical line x = axisX, so x becomes 2·axisX − x; with axis 100, x = 130
    // maps to 70.
    t.translate(axisX, 0).scale(-1, 1).translate(-axisX, 0);
    return t.map(path);
}

QPainterPath Ornament::mirrorY(const QPainterPath& path, qreal axisY)
{
    QTransform t;
    t.translate(0, axisY).scale(1, -1).translate(0, -axisY);
    return t.map(path);
}

QPainterPath Ornament::mirroredScrolls(QPointF centre, qreal dx, qreal angle, qreal length, qreal curl,
                                       qreal width)
{
    QPainterPath both = scroll(centre + QPointF(dx, 0), angle, length, curl, width);
    // `both` holds only the right-hand scroll at this point, so adding its mirror about the centre
    // gives exactly one pair.
    both.addPath(mirrorX(both, centre.x()));
    both.setFillRule(Qt::WindingFill);
    return both;
}

QPainterPath Ornament::horn(QPointF base, qreal angle, qreal length, qreal width, qreal bend)
{
    const int steps = 40;
    QVector<QPointF> spine;
    QPointF p = base;
    spine.append(p);
    for (int i = 1; i <= steps; ++i) {
        const qreal t = static_cast<qreal>(i) / steps;
        // Turning faster towards the tip, like a claw.
        const qreal heading = (angle + bend * t * t) * kDegree;
        p += QPointF(std::cos(heading), std::sin(heading)) * (length / steps);
        spine.append(p);
    }
    // The tip width is a fixed 0.6 pixels, whatever `width` is.
    QPainterPath path = taper(spine, width, 0.6);
    path.setFillRule(Qt::WindingFill);
    return path;
}

QPainterPath Ornament::blade(QPointF base, qreal angle, qreal length, qreal width)
{
    const QPointF d = direction(angle);
    const QPointF n(-d.y(), d.x());
    const QPointF tip = base + d * length;
    QPainterPath path;
    path.moveTo(base + n * (width / 2));
    // The control points push the sides out to 0.7·width near the base and pull them in near the
    // tip. Both curves end at `tip`, making a point there, and closing the path draws the flat
    // base.
    path.cubicTo(base + d * (length * 0.35) + n * (width * 0.7),
                 tip - d * (length * 0.35) + n * (width * 0.15), tip);
    path.cubicTo(tip - d * (length * 0.35) - n * (width * 0.15),
                 base + d * (length * 0.35) - n * (width * 0.7), base - n * (width / 2));
    path.closeSubpath();
    return path;
}

QPainterPath Ornament::finial(QPointF base, qreal angle, qreal size)
{
    QPainterPath path = blade(base, angle, size, size * 0.32);
    const QPointF d = direction(angle);
    const QPointF n(-d.y(), d.x());
    const QPointF root = base + d * (size * 0.18);
    // The two side scrolls start 18% along the blade, either side of its axis, at ±70° with
    // opposite curl, so they coil in opposite directions.
    path.addPath(scroll(root + n * (size * 0.08), angle + 70, size * 0.55, 0.9, size * 0.11));
    path.addPath(scroll(root - n * (size * 0.08), angle - 70, size * 0.55, -0.9, size * 0.11));
    path.setFillRule(Qt::WindingFill);
    return path;
}

void Ornament::gem(QPainter& painter, QPointF centre, qreal radius, const QColor& colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bezel;
    // The gold bezel reaches 1.35·radius + 1 pixels; radius 8 gives 11.8, which leaves a rim
    // around the stone.
    bezel.addEllipse(centre, radius + radius * 0.35 + 1, radius + radius * 0.35 + 1);
    Metal::fillRaised(painter, bezel, Metal::Tone::Gold, 1.0);
    // The gradient's centre is moved up and left, so the stone is brightest where the glint is
    // drawn.
    QRadialGradient body(centre - QPointF(radius * 0.35, radius * 0.4), radius * 1.5);
    body.setColorAt(0.0, colour.lighter(190));
    body.setColorAt(0.35, colour);
    body.setColorAt(1.0, colour.darker(320));
    painter.setPen(QPen(QColor(30, 10, 5, 200), 0.8));
    painter.setBrush(body);
    painter.drawEllipse(centre, radius, radius);
    // Specular glint and the light caught at the bottom of the stone.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawEllipse(centre + QPointF(-radius * 0.35, -radius * 0.4), radius * 0.22, radius * 0.16);
    QColor caught = colour.lighter(160);
    caught.setAlpha(120);
    painter.setBrush(caught);
    painter.drawEllipse(centre + QPointF(radius * 0.15, radius * 0.5), radius * 0.45, radius * 0.22);
    painter.restore();
}

void Ornament::rivet(QPainter& painter, QPointF centre, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    // Drawn first, so the dome covers all of the offset dark disc except a crescent at the lower
    // right.
    painter.drawEllipse(centre + QPointF(0.6, 1.0), radius, radius);
    QRadialGradient dome(centre - QPointF(radius * 0.4, radius * 0.45), radius * 1.6);
    dome.setColorAt(0.0, QColor(255, 236, 180));
    dome.setColorAt(0.4, QColor(190, 140, 62));
    dome.setColorAt(1.0, QColor(70, 40, 14));
    painter.setBrush(dome);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

void Ornament::diamond(QPainter& painter, QPointF centre, qreal rx, qreal ry, const QColor& colour)
{
    QPainterPath outer;
    // The gold setting is 2 pixels larger at each point than the stone's facets.
    outer.moveTo(centre + QPointF(0, -ry - 2));
    outer.lineTo(centre + QPointF(rx + 2, 0));
    outer.lineTo(centre + QPointF(0, ry + 2));
    outer.lineTo(centre + QPointF(-rx - 2, 0));
    outer.closeSubpath();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    Metal::fillRaised(painter, outer, Metal::Tone::Gold, 1.0);
    // Four facets, lit from the upper left.
    const QPointF top = centre + QPointF(0, -ry);
    const QPointF right = centre + QPointF(rx, 0);
    const QPointF bottom = centre + QPointF(0, ry);
    const QPointF left = centre + QPointF(-rx, 0);
    // Facets run top-left, top-right, bottom-right, bottom-left; the colours go from lightest at
    // the upper left to darkest at the lower right.
    const QColor facets[4] = {colour.lighter(170), colour, colour.darker(250), colour.darker(150)};
    const QPointF corners[4][2] = {{left, top}, {top, right}, {right, bottom}, {bottom, left}};
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        QPainterPath facet;
        facet.moveTo(centre);
        facet.lineTo(corners[i][0]);
        facet.lineTo(corners[i][1]);
        facet.closeSubpath();
        painter.fillPath(facet, facets[i]);
    }
    painter.restore();
}

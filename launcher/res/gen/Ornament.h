#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QVector>

class QPainter;

// Shapes of the frame's decoration: scrolls that curl into spirals, leaf blades, gems, rivets.
class Ornament
{
public:
    // The centre line of a scroll: starts at `start` heading `angle` degrees (0 = +x, 90 = +y) and
    // bends ever more tightly (`curl` > 0 turns clockwise on screen) until it ends in a spiral.
    static QVector<QPointF> scrollSpine(QPointF start, qreal angle, qreal length, qreal curl);
    // A filled ribbon along `spine` whose width runs from `startWidth` to `endWidth`.
    static QPainterPath taper(const QVector<QPointF>& spine, qreal startWidth, qreal endWidth);
    // A scroll with a ball at its inner end.
    static QPainterPath scroll(QPointF start, qreal angle, qreal length, qreal curl, qreal width);
    // A pair of scrolls mirrored about the vertical line through `centre`.
    static QPainterPath mirroredScrolls(QPointF centre, qreal dx, qreal angle, qreal length, qreal curl,
                                        qreal width);
    // A curved horn: from `base` heading `angle` degrees, turning by `bend` degrees along its
    // length, tapering from `width` to a point.
    static QPainterPath horn(QPointF base, qreal angle, qreal length, qreal width, qreal bend);
    // A pointed leaf or blade from `base` pointing at `angle` degrees.
    static QPainterPath blade(QPointF base, qreal angle, qreal length, qreal width);
    // Fleur-like finial: a central blade with two curled side scrolls.
    static QPainterPath finial(QPointF base, qreal angle, qreal size);
    static QPainterPath mirrorX(const QPainterPath& path, qreal axisX);
    static QPainterPath mirrorY(const QPainterPath& path, qreal axisY);

    // A cabochon gem in a gold bezel.
    static void gem(QPainter& painter, QPointF centre, qreal radius, const QColor& colour);
    // A domed rivet head.
    static void rivet(QPainter& painter, QPointF centre, qreal radius);
    // A diamond-shaped stud.
    static void diamond(QPainter& painter, QPointF centre, qreal rx, qreal ry, const QColor& colour);
};

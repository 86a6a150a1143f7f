#pragma once

#include <QColor>
#include <QGradient>
#include <QPainterPath>

class QPainter;

// Polished metal fills: a gradient with a bright upper band and a dark horizon, an edge
// highlight on top and a shadow below, so flat shapes read as cast or engraved metal.
class Metal
{
public:
    enum class Tone
    {
        Gold,
        PaleGold,
        Bronze,
        Iron,
        Blackened, // dark bronze, for the frame's horns
        Ember,     // gold without blue, for the intro whose blue channel is the opacity
    };

    static QLinearGradient gradient(Tone tone, QPointF from, QPointF to);
    // Fills `shape`, grown by `grow` pixels all round, with the metal, raised: highlight on its upper
    // edges, shadow under it.
    static void fillRaised(QPainter& painter, const QPainterPath& shape, Tone tone, qreal relief = 1.2,
                           qreal grow = 0);
    // Strokes `path` as a metal band of `width`.
    static void strokeRaised(QPainter& painter, const QPainterPath& path, qreal width, Tone tone,
                             qreal relief = 1.0);
    // The same for a shape given as a coverage mask (its alpha) placed at `at` in device pixels; the
    // metal's gradient runs from device row `top` to `bottom`.
    static void fillRaisedMask(QPainter& painter, const QImage& mask, QPoint at, Tone tone, qreal relief,
                               qreal top, qreal bottom);
    // Sunken edge around `shape`: dark on top, light below, as a hole cut into the surface.
    static void engrave(QPainter& painter, const QPainterPath& shape, qreal width = 1.5);
    static QColor shade(Tone tone, double t); // colour at 0..1 of the tone's ramp
};

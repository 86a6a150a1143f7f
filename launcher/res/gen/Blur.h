#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>

// Soft glows and shadows. QPainter has no blur of its own and Qt's blur effects need a
// graphics scene, so a three-pass box blur (close to a Gaussian) is done here.
class Blur
{
public:
    // Blurs a premultiplied ARGB image in place.
    static void apply(QImage& image, int radius);
    // A blurred silhouette of `shape` in `colour`, as a premultiplied image of `size`.
    static QImage glow(const QPainterPath& shape, QSize size, const QColor& colour, int radius);
    // Draws a blurred copy of `shape` in `colour` (a glow or a soft shadow) onto `painter`.
    static void drawGlow(QPainter& painter, const QPainterPath& shape, const QColor& colour, int radius);
};

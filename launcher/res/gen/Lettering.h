#pragma once

#include <QFont>
#include <QPainterPath>
#include <QString>

#include "Metal.h"

class QPainter;

// Type for the art: the fonts it uses and text set as metal.
class Lettering
{
public:
    // Families the art is set in; checked once at start so a missing font fails the build.
    static const QString& titleFamily(); // Latin display serif for the game's name
    static const QString& labelFamily(); // Chinese brush style for button labels
    static const QString& bodyFamily();  // Chinese Song style, the window's own text face
    static bool checkFonts(QString* missing);

    static QFont font(const QString& family, qreal pixelSize, int weight = QFont::Normal);
    // Outline of `text` centred on `centre` (both ways, by the cap height), with extra `tracking`
    // pixels between letters.
    static QPainterPath centredPath(const QString& text, const QFont& font, QPointF centre,
                                    qreal tracking = 0);
    // Text as raised metal, its strokes grown by `grow` pixels, with a dark outline of `outline` pixels.
    static void drawMetalText(QPainter& painter, const QPainterPath& text, Metal::Tone tone, qreal outline,
                              const QColor& outlineColour = QColor(24, 10, 4, 230), qreal grow = 0);
};

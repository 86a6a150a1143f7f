/*
 * Names the art's three font families, checks that they are installed, and turns text into
 * outlines painted as metal. The family names are function-local statics, so each string is built
 * once and the returned references stay valid. `centredPath` produces outlines in device units,
 * which `drawMetalText` then layers as an outline colour under a Metal::fillRaised fill.
 */
#include "Lettering.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

const QString& Lettering::titleFamily()
{
    static const QString family = QStringLiteral("Linux Libertine Display O");
    return family;
}

const QString& Lettering::labelFamily()
{
    static const QString family = QStringLiteral("AR PL UKai CN");
    return family;
}

const QString& Lettering::bodyFamily()
{
    static const QString family = QStringLiteral("AR PL UMing CN");
    return family;
}

bool Lettering::checkFonts(QString* missing)
{
    const QStringList families = QFontDatabase::families();
    // Checked in the order title, label, body; only the first absent family is reported.
    for (const QString& f : {titleFamily(), labelFamily(), bodyFamily()}) {
        if (!families.contains(f)) {
            *missing = f;
            return false;
        }
    }
    return true;
}

QFont Lettering::font(const QString& family, qreal pixelSize, int weight)
{
    QFont f(family);
    // Pixel size is rounded to a whole pixel; for example, 17.5 becomes 18.
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setStyleStrategy(QFont::PreferAntialias);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QPainterPath Lettering::centredPath(const QString& text, const QFont& font, QPointF centre, qreal tracking)
{
    QFont f = font;
    if (tracking != 0) {
        f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    }
    QPainterPath path;
    // Text is laid on a baseline at y = 0, so the glyphs sit mostly above it. The translation
    // below moves the ink box's centre onto `centre`: a box centred at (40, −12) and a centre of
    // (100, 50) gives a shift of (60, 62).
    path.addText(0, 0, f, text);
    const QRectF box = path.boundingRect();
    // Centre on the ink, so the label sits in the middle whatever the glyphs' side bearings.
    path.translate(centre.x() - box.center().x(), centre.y() - box.center().y());
    return path;
}

void Lettering::drawMetalText(QPainter& painter, const QPainterPath& text, Metal::Tone tone, qreal outline,
                              const QColor& outlineColour, qreal grow)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (outline > 0) {
        // One stroke covers both sides of every edge; the inside is painted over by the metal.
        painter.strokePath(
            text, QPen(outlineColour, 2 * (outline + grow), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.fillPath(text, outlineColour);
    }
    // Passing the same `grow` keeps the metal and its outline grown by the same amount.
    Metal::fillRaised(painter, text, tone, 0.8, grow);
    painter.restore();
}

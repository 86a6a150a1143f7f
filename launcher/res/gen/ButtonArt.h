#pragma once

#include <QImage>
#include <QString>

#include "launcher/core/SkinLayout.h"

class QPainter;

enum class ButtonState
{
    Normal,
    Hover,
    Pressed,
    Disabled,
};

// The seven buttons' faces in their four states.
class ButtonArt
{
public:
    static QImage draw(const SkinLayout::ButtonLayout& button, ButtonState state);

private:
    // Round button: ornamental ring around a disc with the label.
    static QImage medallion(QSize size, const QString& label, ButtonState state);
    // Rectangular button: a gilded hexagonal plate.
    static QImage plaque(QSize size, const QString& label, ButtonState state);
    // Small round button with a symbol.
    static QImage gem(QSize size, SkinLayout::ButtonSymbol symbol, ButtonState state);

    static void drawMedallionRing(QPainter& p, QPointF c, qreal outer, bool large, ButtonState state);
    static void drawMedallionFace(QPainter& p, QPointF c, qreal radius, ButtonState state);
    static void drawLabel(QPainter& p, const QString& label, QPointF centre, qreal pixelSize, qreal lineGap,
                          ButtonState state);
    static void drawSymbol(QPainter& p, SkinLayout::ButtonSymbol symbol, QPointF c, qreal r,
                           ButtonState state);
    // Grey, dim version of a finished image, for the disabled state.
    static QImage dimmed(const QImage& image);
};

/*
 * Moves the layout's fixed page rectangle to the window's client origin.
 */
#include "WebPagePlacement.h"

#include "launcher/core/SkinLayout.h"

QRect WebPagePlacement(QPoint origin)
{
    return SkinLayout::kPageRect.translated(origin);
}

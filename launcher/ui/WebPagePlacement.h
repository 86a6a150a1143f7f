#pragma once

#include <QPoint>
#include <QRect>

// Where the web page window sits for a main window whose client area starts at `origin`
// (screen coordinates): 252 right, 240 down, 521 × 292.
QRect WebPagePlacement(QPoint origin);

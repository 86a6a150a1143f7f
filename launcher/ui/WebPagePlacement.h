#pragma once

#include <QPoint>
#include <QRect>

// Where the web page window sits for a main window whose client area starts at `origin`
// (screen coordinates): the layout's page rectangle moved there.
QRect WebPagePlacement(QPoint origin);

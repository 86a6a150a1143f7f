#include "WebPagePlacement.h"

QRect WebPagePlacement(QPoint origin)
{
    return {origin.x() + 252, origin.y() + 240, 521, 292};
}

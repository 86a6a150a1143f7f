#pragma once

#include <QImage>

// The progress bar fill: red at the left through orange to yellow at the right, with a lit top
// edge and a darker lower edge so the thin bar reads as a glowing tube.
class BarArt
{
public:
    static QImage draw(QSize size);
};

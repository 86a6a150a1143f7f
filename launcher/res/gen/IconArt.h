#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

// The application icon: the frame's emblem (a radiant gold ring holding a red stone) on a dark
// roundel, simplified at small sizes so it stays crisp.
class IconArt
{
public:
    static QList<int> sizes(); // 16 .. 256
    static QImage draw(int size);
    // A Windows icon file holding every size as an embedded PNG.
    static QByteArray icoFile(const QList<QImage>& images);
};

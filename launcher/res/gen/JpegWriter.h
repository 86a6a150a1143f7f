#pragma once

#include <QByteArray>
#include <QImage>

// JPEG encoding with full-resolution colour. Qt's own writer always halves the chroma resolution,
// which would blur the intro frames' blue channel, their opacity; libjpeg is told not to.
class JpegWriter
{
public:
    // Encodes `image` (any format, drawn as RGB) at `quality` 1..100 without chroma subsampling.
    // Returns an empty array if encoding failed.
    static QByteArray encode(const QImage& image, int quality);
};

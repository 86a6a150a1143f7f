/*
 * Loads numbered skin images from a resource root or a directory and decodes them into
 * premultiplied ARGB. Builds the program icon from its resources. Compares the 1-bit outlines used
 * for a window's shape, and turns blue-keyed intro frames into frames with alpha.
 */
#include "SkinImage.h"

#include <QFile>
#include <QResource>
#include <cstring>

#include "launcher/core/SkinLayout.h"

namespace skin {

QString DefaultImageRoot()
{
    // A variable that is set but empty counts as unset.
    const QString root = qEnvironmentVariable("LAUNCHER_IMAGE_ROOT");
    return root.isEmpty() ? QStringLiteral(":/PNG") : root;
}

bool LoadSkinImageBytes(int id, QByteArray& out, const QString& root)
{
    // At the default root, image 42 is ":/PNG/42".
    const QString path = root + QLatin1Char('/') + QString::number(id);
    // The program's own images lie uncompressed in its mapped file for the whole run: they are
    // used where they are, not copied (a few megabytes of intro frames).
    const QResource resource(path);
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression) {
        // fromRawData does not copy; the array points into the resource data. Compressed resources
        // and plain files go through QFile, which reads them into a copy.
        out = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size());
        return true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    out = file.readAll();
    return true;
}

bool LoadSkinImage(int id, QImage& out, const QString& root)
{
    QByteArray bytes;
    if (!LoadSkinImageBytes(id, bytes, root))
        return false;
    QImage decoded = QImage::fromData(bytes);
    // A decoding failure still returns true, so callers can tell a missing image apart from a
    // broken one.
    out = decoded.isNull() ? QImage() : decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

QIcon ProgramIcon()
{
    QIcon icon;
    // Sizes missing from the resources are skipped; when none exist, the icon stays empty.
    for (int side : SkinLayout::kIconSizes) {
        const QString file = QStringLiteral(":/ICON/%1/%2").arg(SkinLayout::kIconId).arg(side);
        if (QFile::exists(file))
            icon.addFile(file, QSize(side, side));
    }
    return icon;
}

QImage ShapeMask(const QImage& image)
{
    if (image.isNull())
        return {};
    return image.createAlphaMask(Qt::ThresholdAlphaDither);
}

bool SameOutline(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    // A width of 13 gives one whole byte and 5 remaining bits.
    const int wholeBytes = a.width() / 8;
    const int restBits = a.width() % 8;
    // MonoLSB keeps the first pixel in the lowest bit, so its mask takes the low bits (0x1F for 5
    // bits); the other format takes the high bits (0xF8).
    const auto restMask = static_cast<uchar>(a.format() == QImage::Format_MonoLSB ? (1u << restBits) - 1u
                                                                                  : 0xffu << (8 - restBits));
    for (int y = 0; y < a.height(); ++y) {
        const uchar* rowA = a.constScanLine(y);
        const uchar* rowB = b.constScanLine(y);
        if (std::memcmp(rowA, rowB, static_cast<size_t>(wholeBytes)) != 0)
            return false;
        if (restBits && ((rowA[wholeBytes] ^ rowB[wholeBytes]) & restMask))
            return false;
    }
    return true;
}

QImage AlphaFromBlue(const QImage& opaqueFrame)
{
    if (opaqueFrame.isNull())
        return {};
    const QImage rgb = opaqueFrame.convertToFormat(QImage::Format_RGB32); // no-op for decoded JPEG
    QImage out(rgb.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            row[x] = qPremultiply(qRgba(qRed(in[x]), qGreen(in[x]), 0, qBlue(in[x])));
    }
    return out;
}

} // namespace skin

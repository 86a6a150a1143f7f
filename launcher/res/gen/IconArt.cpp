/*
 * Draws the application icon at a given pixel size and packs several sizes into one Windows icon
 * file. draw paints, from back to front, gold rays (left out at 24 px and below), a dark roundel,
 * a raised gold ring and a red stone. At small sizes the roundel grows and the stone becomes flat
 * fills. icoFile encodes each image as PNG and writes the icon directory in front of the image
 * data.
 */
#include "IconArt.h"

#include <QBuffer>
#include <QPainter>
#include <QRadialGradient>
#include <QtEndian>
#include <cmath>

#include "Metal.h"
#include "Ornament.h"
#include "launcher/core/SkinLayout.h"

QList<int> IconArt::sizes()
{
    return QList<int>(SkinLayout::kIconSizes.begin(), SkinLayout::kIconSizes.end());
}

QImage IconArt::draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QPointF c(s / 2, s / 2);
    // At 24 px and below the rays are dropped, and the roundel's radius grows from 0.3 to 0.47 of
    // the size, nearly filling the square.
    const bool small = size <= 24;

    // Rays behind the roundel, only where there is room for them: long ones on the axes, short
    // ones between.
    if (!small) {
        QPainterPath rays;
        rays.setFillRule(Qt::WindingFill);
        for (int i = 0; i < 8; ++i) {
            // Eight blades 45° apart, the first pointing up. Even ones reach 0.49 of the size and
            // odd ones 0.4.
            rays.addPath(Ornament::blade(c, i * 45.0 - 90, s * (i % 2 == 0 ? 0.49 : 0.4), s * 0.15));
        }
        Metal::fillRaised(p, rays, Metal::Tone::Gold, std::max(0.8, s / 128));
    }
    const qreal outer = small ? s * 0.47 : s * 0.3;
    QPainterPath roundel;
    roundel.addEllipse(c, outer, outer);
    QRadialGradient dark(c, outer);
    dark.setColorAt(0.0, QColor(60, 14, 10));
    dark.setColorAt(1.0, QColor(14, 6, 5));
    p.fillPath(roundel, dark);

    // The ring is a fifth of the radius but at least 1.8 px. At 128 px the radius is 38.4 and the
    // ring 7.68 px; at 16 px, 0.2 × 7.52 would be only 1.5 px, so the floor applies.
    const qreal ringWidth = std::max(1.8, outer * 0.2);
    QPainterPath inner;
    inner.addEllipse(c, outer - ringWidth, outer - ringWidth);
    QPainterPath band = roundel;
    band.addPath(inner); // odd-even: the inner circle is a hole
    Metal::fillRaised(p, band, Metal::Tone::Gold, std::max(0.6, s / 160));

    const qreal stone = outer * (small ? 0.48 : 0.52);
    if (small) {
        // Flat colours at small sizes: a gradient would turn to mud.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 28, 24));
        p.drawEllipse(c, stone, stone);
        p.setBrush(QColor(255, 200, 180));
        p.drawEllipse(c + QPointF(-stone * 0.35, -stone * 0.35), stone * 0.3, stone * 0.3);
    } else {
        Ornament::gem(p, c, stone * 0.78, QColor(200, 20, 20));
    }
    return image;
}

QByteArray IconArt::icoFile(const QList<QImage>& images)
{
    // ICONDIR, one ICONDIRENTRY per image, then the PNG data; Qt writes single images only.
    QList<QByteArray> pngs;
    for (const QImage& image : images) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pngs.append(png);
    }
    QByteArray out;
    auto put16 = [&out](quint16 v) {
        const quint16 le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), 2);
    };
    auto put32 = [&out](quint32 v) {
        const quint32 le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), 4);
    };
    // Header: a reserved zero, type 1 for an icon, then the image count.
    put16(0);
    put16(1);
    put16(static_cast<quint16>(images.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image. With three images
    // the first PNG begins at byte 54, and each later one follows straight after the one before.
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        const int h = images[i].height();
        // The format holds width and height in one byte each, where 0 stands for 256.
        out.append(static_cast<char>(w >= 256 ? 0 : w));
        out.append(static_cast<char>(h >= 256 ? 0 : h));
        out.append('\0'); // no palette
        out.append('\0');
        put16(1);  // colour planes
        put16(32); // bits per pixel
        put32(static_cast<quint32>(pngs[i].size()));
        put32(offset);
        offset += static_cast<quint32>(pngs[i].size());
    }
    for (const QByteArray& png : pngs) {
        out.append(png);
    }
    return out;
}

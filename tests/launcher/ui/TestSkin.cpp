/*
 * Writes a full set of skin images into a folder for tests, each saved under its numeric id with
 * no extension. Intro frames are written as JPG, and the skin, both bars and four states of each
 * button as PNG. Each colour is worked out from the frame, button or state it belongs to, so a
 * test can tell from a pixel which image it is looking at. Ids in skip are left out, so tests can
 * build a folder with files missing.
 */
#include "TestSkin.h"

#include <QDir>
#include <QPainter>
#include <array>

#include "launcher/core/SkinLayout.h"

namespace testskin {

namespace {

// The name has no extension, so the format is passed explicitly; 95 is the quality, which matters
// only for JPG.
bool Save(const QImage& image, const QString& dir, int id, const char* format)
{
    return image.save(dir + QLatin1Char('/') + QString::number(id), format, 95);
}

} // namespace

// Green 4*i tells frames apart, and the top eighth is black; RGB32 because JPEG keeps no alpha.
QImage IntroFrame(int i, QSize size)
{
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(QColor(200, 4 * i, 255));
    QPainter painter(&frame);
    painter.fillRect(0, 0, size.width(), size.height() / 8, Qt::black);
    return frame;
}

// A transparent margin of 20 pixels, then a 10-pixel band in the edge colour around the inner
// fill.
QImage Skin()
{
    QImage skin(kSkinWidth, kSkinHeight, QImage::Format_ARGB32);
    skin.fill(Qt::transparent);
    QPainter painter(&skin);
    painter.fillRect(QRect(20, 20, kSkinWidth - 40, kSkinHeight - 40), kSkinEdgeColour);
    painter.fillRect(QRect(30, 30, kSkinWidth - 60, kSkinHeight - 60), kSkinColour);
    return skin;
}

// Red stays 255 while green ramps from 0 in the first column to 255 in the last; this needs
// kBarWidth above 1.
QImage Bar()
{
    QImage bar(kBarWidth, 6, QImage::Format_ARGB32);
    for (int x = 0; x < kBarWidth; ++x)
        for (int y = 0; y < 6; ++y)
            bar.setPixel(x, y, qRgba(255, 255 * x / (kBarWidth - 1), 0, 255));
    return bar;
}

// For example, button 1 in state 2 is (85, 180, 200); WriteAll numbers the states 0 to 3 as
// normal, hover, pressed and disabled.
QColor ButtonColour(int button, int state)
{
    return QColor(60 + 25 * button, 100 + 40 * state, 200, 255);
}

QImage ButtonImage(int button, int state)
{
    QImage image(SkinLayout::kButtons[static_cast<size_t>(button)].size, QImage::Format_ARGB32);
    image.fill(ButtonColour(button, state));
    return image;
}

bool WriteAll(const QString& dir, const QList<int>& skip, QSize introSize)
{
    QDir().mkpath(dir);
    bool ok = true;
    // Save runs before the "&& ok", so every image is still written after one fails, and ok
    // reports whether all of them succeeded.
    const auto write = [&](int id, const QImage& image, const char* format) {
        if (!skip.contains(id))
            ok = Save(image, dir, id, format) && ok;
    };
    for (int i = 0; i < SkinLayout::kIntroFrames; ++i)
        write(SkinLayout::kFirstIntroId + i, IntroFrame(i, introSize), "JPG");
    write(SkinLayout::kSkinId, Skin(), "PNG");
    write(SkinLayout::kUpperBarId, Bar(), "PNG");
    write(SkinLayout::kLowerBarId, Bar(), "PNG");
    for (size_t b = 0; b < SkinLayout::kButtons.size(); ++b) {
        const SkinLayout::ButtonLayout& button = SkinLayout::kButtons[b];
        const std::array<int, 4> ids{button.normal, button.hover, button.pressed, button.disabled};
        for (size_t s = 0; s < ids.size(); ++s)
            write(ids[s], ButtonImage(static_cast<int>(b), static_cast<int>(s)), "PNG");
    }
    return ok;
}

} // namespace testskin

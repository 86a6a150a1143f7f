#include "TestSkin.h"

#include <QDir>
#include <QPainter>
#include <array>

namespace testskin {

namespace {

struct ButtonSpec
{
    std::array<int, 4> ids; // normal, hover, pressed, disabled
    int w;
    int h;
};

const std::array<ButtonSpec, 7> kButtons{{
    {{147, 148, 145, 146}, 175, 165},
    {{189, 249, 248, 250}, 101, 101},
    {{155, 154, 151, 153}, 116, 68},
    {{159, 158, 156, 157}, 116, 68},
    {{168, 167, 165, 166}, 116, 68},
    {{184, 183, 181, 182}, 28, 29},
    {{188, 187, 185, 186}, 35, 34},
}};

bool Save(const QImage& image, const QString& dir, int id, const char* format)
{
    return image.save(dir + QLatin1Char('/') + QString::number(id), format, 95);
}

} // namespace

QImage IntroFrame(int i, QSize size)
{
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(QColor(200, 4 * i, 255));
    QPainter painter(&frame);
    painter.fillRect(0, 0, size.width(), size.height() / 8, Qt::black);
    return frame;
}

QImage Skin()
{
    QImage skin(kSkinWidth, kSkinHeight, QImage::Format_ARGB32);
    skin.fill(Qt::transparent);
    QPainter painter(&skin);
    painter.fillRect(QRect(20, 20, kSkinWidth - 40, kSkinHeight - 40), kSkinEdgeColour);
    painter.fillRect(QRect(30, 30, kSkinWidth - 60, kSkinHeight - 60), kSkinColour);
    return skin;
}

QImage Bar()
{
    QImage bar(kBarWidth, 6, QImage::Format_ARGB32);
    for (int x = 0; x < kBarWidth; ++x)
        for (int y = 0; y < 6; ++y)
            bar.setPixel(x, y, qRgba(255, 255 * x / (kBarWidth - 1), 0, 255));
    return bar;
}

QColor ButtonColour(int button, int state)
{
    return QColor(60 + 25 * button, 100 + 40 * state, 200, 255);
}

QImage ButtonImage(int button, int state)
{
    const ButtonSpec& spec = kButtons[static_cast<size_t>(button)];
    QImage image(spec.w, spec.h, QImage::Format_ARGB32);
    image.fill(ButtonColour(button, state));
    return image;
}

bool WriteAll(const QString& dir, const QList<int>& skip, QSize introSize)
{
    QDir().mkpath(dir);
    bool ok = true;
    const auto write = [&](int id, const QImage& image, const char* format) {
        if (!skip.contains(id))
            ok = Save(image, dir, id, format) && ok;
    };
    for (int i = 0; i < 44; ++i)
        write(200 + i, IntroFrame(i, introSize), "JPG");
    write(193, Skin(), "PNG");
    write(180, Bar(), "PNG");
    write(179, Bar(), "PNG");
    for (int b = 0; b < 7; ++b)
        for (int s = 0; s < 4; ++s)
            write(kButtons[static_cast<size_t>(b)].ids[static_cast<size_t>(s)], ButtonImage(b, s), "PNG");
    return ok;
}

} // namespace testskin

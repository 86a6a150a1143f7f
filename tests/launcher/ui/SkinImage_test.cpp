/*
 * Tests the skin::LoadSkinImage, LoadSkinImageBytes, AlphaFromBlue, ShapeMask and SameOutline
 * functions against images in a scoped install directory, some written by testskin::WriteAll.
 * Loading must give premultiplied ARGB32, and it must leave its output untouched when a file is
 * missing. AlphaFromBlue turns the blue channel into alpha. ShapeMask turns alpha into a one-bit
 * outline, and SameOutline compares two outlines bit by bit.
 */
#include <QBitmap>
#include <QRegion>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "TestSkin.h"
#include "launcher/ui/SkinImage.h"

namespace {

// The skin functions take the folder as a QString.
QString QtPath(const ScopedInstallDir& dir)
{
    return QString::fromStdString(dir.Path().string());
}

TEST(SkinImage, LoadsPngAndJpegAlikeAsPremultiplied)
{
    ScopedInstallDir dir("skin");
    ASSERT_TRUE(dir.IsValid());
    ASSERT_TRUE(testskin::WriteAll(QtPath(dir)));
    QImage skin;
    // The image under 193 must load at 1013x708 in premultiplied form with a transparent corner;
    // the one under 200 must load at 1280x800.
    ASSERT_TRUE(skin::LoadSkinImage(193, skin, QtPath(dir)));
    EXPECT_EQ(skin.size(), QSize(1013, 708));
    EXPECT_EQ(skin.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(qAlpha(skin.pixel(0, 0)), 0);
    QImage frame;
    ASSERT_TRUE(skin::LoadSkinImage(200, frame, QtPath(dir)));
    EXPECT_EQ(frame.size(), QSize(1280, 800));
}

// A missing file is a false result, and neither the image nor the byte output is touched.
TEST(SkinImage, MissingImageLeavesTheOutputUnchanged)
{
    ScopedInstallDir dir("skin");
    ASSERT_TRUE(dir.IsValid());
    QImage image(3, 3, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::green);
    EXPECT_FALSE(skin::LoadSkinImage(193, image, QtPath(dir)));
    EXPECT_EQ(image.size(), QSize(3, 3));
    QByteArray bytes("kept");
    EXPECT_FALSE(skin::LoadSkinImageBytes(193, bytes, QtPath(dir)));
    EXPECT_EQ(bytes, QByteArray("kept"));
}

// An existing file that does not decode still counts as loaded, but it leaves a null image, which
// means nothing is drawn.
TEST(SkinImage, UndecodableImageLoadsAsNothingToDraw)
{
    ScopedInstallDir dir("skin");
    ASSERT_FALSE(dir.Write("180", "\x89PNG but not really").empty());
    QImage image(3, 3, QImage::Format_ARGB32_Premultiplied);
    EXPECT_TRUE(skin::LoadSkinImage(180, image, QtPath(dir)));
    EXPECT_TRUE(image.isNull());
}

// Blue becomes alpha and is then cleared, and red and green are premultiplied by it: stored (200,
// 100, 128) comes out with alpha 128, red about 100 and green about 50.
TEST(SkinImage, AlphaFromBlue)
{
    struct Row
    {
        const char* name;
        QRgb stored;
        QRgb premultiplied;
    };
    const Row rows[] = {
        {"blue 255 is opaque, blue dropped", qRgb(200, 100, 255), qRgba(200, 100, 0, 255)},
        {"black is transparent", qRgb(0, 0, 0), qRgba(0, 0, 0, 0)},
        {"blue 0 is transparent whatever red and green", qRgb(255, 255, 0), qRgba(0, 0, 0, 0)},
        {"half blue: red and green scaled by it", qRgb(200, 100, 128), qPremultiply(qRgba(200, 100, 0, 128))},
    };
    // RGB32, so the stored pixels carry no alpha of their own.
    QImage stored(static_cast<int>(std::size(rows)), 1, QImage::Format_RGB32);
    for (int i = 0; i < stored.width(); ++i)
        stored.setPixel(i, 0, rows[i].stored);
    const QImage converted = skin::AlphaFromBlue(stored);
    ASSERT_EQ(converted.format(), QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < stored.width(); ++i)
        EXPECT_EQ(converted.pixel(i, 0), rows[i].premultiplied) << rows[i].name;
    // A null image converts to a null image.
    EXPECT_TRUE(skin::AlphaFromBlue(QImage()).isNull());
}

// For a window nothing composites: the pixels at least half opaque are inside its outline.
TEST(SkinImage, ShapeMaskHoldsThePixelsAtLeastHalfOpaque)
{
    const struct
    {
        const char* name;
        int alpha;
        bool inside;
    } rows[] = {
        {"transparent", 0, false}, {"barely there", 1, false}, {"just under half", 127, false},
        {"half", 128, true},       {"opaque", 255, true},
    };
    QImage image(static_cast<int>(std::size(rows)), 2, QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < image.width(); ++i)
        for (int y = 0; y < 2; ++y)
            image.setPixel(i, y, qPremultiply(qRgba(40, 60, 90, rows[i].alpha)));
    // Turning the bitmap into a region shows which pixels are set; the rows place the cut between
    // alpha 127 and 128.
    const QBitmap mask = QBitmap::fromImage(skin::ShapeMask(image));
    const QRegion inside(mask);
    for (int i = 0; i < image.width(); ++i)
        EXPECT_EQ(inside.contains(QPoint(i, 1)), rows[i].inside) << rows[i].name;
    EXPECT_TRUE(skin::ShapeMask(QImage()).isNull());
}

TEST(SkinImage, SameOutlineComparesEveryPixelButNotThePaddingBits)
{
    QImage base(21, 3, QImage::Format_ARGB32_Premultiplied); // 21: the rows end inside a byte
    base.fill(Qt::transparent);
    base.setPixel(3, 1, qRgba(255, 0, 0, 255));
    const QImage outline = skin::ShapeMask(base);
    const auto with = [&](QPoint pixel) {
        QImage changed = base.copy();
        changed.setPixel(pixel, qRgba(0, 0, 255, 255));
        return skin::ShapeMask(changed);
    };
    QImage padded = outline.copy();
    // A 21-pixel mono row uses bits for pixels 16 to 23 in its third byte, and pixels 21 to 23 do
    // not exist; the bit that is flipped belongs to pixel 23 under either bit order.
    padded.scanLine(2)[2] ^= static_cast<uchar>(padded.format() == QImage::Format_MonoLSB ? 0x80 : 0x01);
    // With 21 columns, pixel 9 lies in the second, full byte and pixel 20 in the third, partial
    // one; the 20-column copy differs only in size.
    const struct
    {
        const char* name;
        QImage other;
        bool same;
    } rows[] = {
        {"itself", outline.copy(), true},
        {"one pixel more in a whole byte", with({9, 0}), false},
        {"one pixel more in the last, partial byte", with({20, 2}), false},
        {"a padding bit differs", padded, true},
        {"another size", skin::ShapeMask(base.copy(0, 0, 20, 3)), false},
        {"nothing", QImage(), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(skin::SameOutline(outline, row.other), row.same) << row.name;
}

} // namespace

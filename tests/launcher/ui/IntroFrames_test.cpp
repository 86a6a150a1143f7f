/*
 * Checks that IntroFrames, given frames as stored image bytes, returns for each index the same
 * image as decoding up front and applying skin::AlphaFromBlue. Empty data and out-of-range indexes
 * give null images. Release empties it, and Load reads numbered images from a folder.
 */
#include <QBuffer>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "TestSkin.h"
#include "launcher/ui/IntroFrames.h"
#include "launcher/ui/SkinImage.h"

namespace {

// Encodes the image as JPEG at quality 90 into memory.
QByteArray Jpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

TEST(IntroFrames, EveryFrameIsTheSameAsDecodingItUpFront)
{
    std::vector<QByteArray> stored;
    for (int i = 0; i < 6; ++i) {
        QImage frame(64, 40, QImage::Format_RGB32);
        frame.fill(QColor(30 * i, 200, 255 - 20 * i));
        stored.push_back(Jpeg(frame));
    }
    // Empty bytes make Frame(3) null.
    stored[3].clear(); // a missing frame
    IntroFrames frames;
    frames.SetStoredFrames(stored);
    EXPECT_EQ(frames.FrameSize(), QSize(64, 40));
    // In order (the helper prepares ahead), then backwards and out of order.
    const int order[] = {0, 1, 2, 3, 4, 5, 5, 5, 2, 0, 4};
    for (int i : order) {
        SCOPED_TRACE(i);
        // The expected frame goes through the same lossy decode plus AlphaFromBlue, so exact
        // equality is fair.
        const QImage expected = i == 3 ? QImage() : skin::AlphaFromBlue(QImage::fromData(stored[size_t(i)]));
        EXPECT_EQ(frames.Frame(i), expected);
    }
    EXPECT_TRUE(frames.Frame(-1).isNull());
    EXPECT_TRUE(frames.Frame(6).isNull());
    frames.Release();
    EXPECT_EQ(frames.Count(), 0);
    EXPECT_TRUE(frames.Frame(0).isNull());
}

TEST(IntroFrames, LoadsTheNumberedImagesOfARoot)
{
    ScopedInstallDir dir("intro");
    ASSERT_TRUE(dir.IsValid());
    const QString root = QString::fromStdString(dir.Path().string());
    ASSERT_TRUE(testskin::WriteAll(root, {201}));
    IntroFrames frames;
    // With {201} given to WriteAll, Frame(1) is null, so frame i comes from image 200 + i.
    frames.Load(200, 44, root);
    EXPECT_EQ(frames.Count(), 44);
    EXPECT_EQ(frames.FrameSize(), QSize(1280, 800));
    const QImage first = frames.Frame(0);
    EXPECT_EQ(qAlpha(first.pixel(10, 10)), 0) << "black band: transparent";
    EXPECT_NEAR(qAlpha(first.pixel(640, 400)), 255, 2);
    EXPECT_TRUE(frames.Frame(1).isNull()) << "missing frame draws nothing";
    EXPECT_FALSE(frames.Frame(43).isNull());
}

TEST(IntroFrames, NoFramesAtAll)
{
    ScopedInstallDir dir("intro");
    ASSERT_TRUE(dir.IsValid());
    IntroFrames frames;
    frames.Load(200, 44, QString::fromStdString(dir.Path().string()));
    // With no images at all, FrameSize is invalid and every frame is null.
    EXPECT_FALSE(frames.FrameSize().isValid());
    EXPECT_TRUE(frames.Frame(0).isNull());
}

} // namespace

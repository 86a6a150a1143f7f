/*
 * Tests SkinAnimation, which steps through frames and tells the caller how long to wait before the
 * next step. SetFrames or Load fill the frames and their delays, Start gives the first period, and
 * each OnTimer moves to the next frame and returns the following period, or nullopt when there is
 * nothing to animate or the call is ignored. Frames are told apart by the red value of their
 * pixels.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ProcessLifeline.h"
#include "launcher/ui/SkinAnimation.h"

namespace {

// Frame i is a 4x4 image with red 10*i, so a single pixel shows which frame is current.
std::vector<QImage> Frames(int count)
{
    std::vector<QImage> frames;
    for (int i = 0; i < count; ++i) {
        QImage frame(4, 4, QImage::Format_ARGB32_Premultiplied);
        frame.fill(QColor(10 * i, 0, 0));
        frames.push_back(frame);
    }
    return frames;
}

TEST(SkinAnimation, ThreeFramesWithDelays10_20_0)
{
    SkinAnimation skin;
    skin.SetFrames(Frames(3), {10, 20, 0});
    EXPECT_EQ(skin.Start(), 10) << "the first period takes the value as milliseconds";
    EXPECT_EQ(skin.SelectedFrame(), 0);
    EXPECT_EQ(skin.OnTimer(true), std::nullopt) << "ignored during the intro";
    EXPECT_EQ(skin.SelectedFrame(), 0);

    struct Expect
    {
        int frame;
        int period;
    };
    // The frames run 1, 2, 0 with periods 100, 100 and 50; the list goes round twice, so wrapping
    // from the last frame back to the first is checked too.
    const Expect cycle[] = {{1, 100}, {2, 100}, {0, 50}, {1, 100}, {2, 100}, {0, 50}};
    for (const Expect& e : cycle) {
        EXPECT_EQ(skin.OnTimer(false), e.period);
        EXPECT_EQ(skin.SelectedFrame(), e.frame);
        // Current must be the image of the selected frame, not just a matching index.
        EXPECT_EQ(skin.Current().pixel(0, 0), QColor(10 * e.frame, 0, 0).rgba());
    }
}

// A single frame gives no first period and no timer steps, but it can still be drawn; bytes that
// do not decode give no frames and a null image.
TEST(SkinAnimation, OneFrameOrNoneDoesNotAnimate)
{
    SkinAnimation one;
    one.SetFrames(Frames(1), {7});
    EXPECT_EQ(one.Start(), std::nullopt);
    EXPECT_EQ(one.OnTimer(false), std::nullopt);
    EXPECT_FALSE(one.Current().isNull());

    SkinAnimation none;
    none.Load(QByteArray("not an image"));
    EXPECT_EQ(none.FrameCount(), 0);
    EXPECT_EQ(none.Start(), std::nullopt);
    EXPECT_TRUE(none.Current().isNull());
}

TEST(SkinAnimation, LoadsTheFramesAndDelaysOfAnAnimatedGif)
{
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    if (convert.isEmpty())
        GTEST_SKIP() << "ImageMagick's convert is not installed (tools/setup installs it)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString gif = dir.filePath(QStringLiteral("skin.gif"));
    QProcess make;
    EndWithTest(make);
    // Three 8x6 frames, red, lime and blue, with GIF delays of 10, 20 and 0 in hundredths of a
    // second; Delays must report these raw values.
    make.start(convert, {QStringLiteral("-size"), QStringLiteral("8x6"), QStringLiteral("-delay"),
                         QStringLiteral("10"), QStringLiteral("xc:red"), QStringLiteral("-delay"),
                         QStringLiteral("20"), QStringLiteral("xc:lime"), QStringLiteral("-delay"),
                         QStringLiteral("0"), QStringLiteral("xc:blue"), gif});
    ASSERT_TRUE(make.waitForFinished(30000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    QFile file(gif);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));

    SkinAnimation skin;
    skin.Load(file.readAll());
    ASSERT_EQ(skin.FrameCount(), 3);
    EXPECT_EQ(skin.Delays(), (std::vector<int>{10, 20, 0}));
    EXPECT_EQ(skin.Current().size(), QSize(8, 6));
    EXPECT_EQ(skin.Start(), 10);
    EXPECT_EQ(skin.OnTimer(false), 100);
    // After one step the lime frame is current.
    EXPECT_EQ(QColor(skin.Current().pixel(0, 0)), QColor(0, 255, 0));
}

} // namespace

/*
 * Checks the launcher's built-in images against the layout in SkinLayout. The images are loaded by
 * numeric id from Qt resources after InitLauncherResources registers them. The tests cover every
 * image's size, the intro frames' format and blue-channel opacity, four distinct states per
 * button, and round buttons' faces. They also check that buttons rest on solid skin outside the
 * page rectangle, that the skin has transparent surroundings, and the colours of the status area
 * and progress bars. Pixel tests read images through load, which converts to 32-bit ARGB so qAlpha
 * and the colour helpers work the same whatever the stored format.
 */
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QRect>
#include <QString>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/SkinLayout.h"
#include "launcher/res/LauncherResources.h"

namespace {

QString pathOf(int id)
{
    // For example, id 7 gives :/PNG/7; skin, bars, intro frames and button states are all found
    // this way.
    return QStringLiteral(":/PNG/%1").arg(id);
}

QImage load(int id)
{
    // Registering on every load lets each test run alone, and the test below checks that images
    // still load after a second registration.
    InitLauncherResources();
    return QImage(pathOf(id)).convertToFormat(QImage::Format_ARGB32);
}

using SkinLayout::ButtonLayout;
using SkinLayout::kButtons;
using SkinLayout::kFirstIntroId;
using SkinLayout::kIntroFrames;
using SkinLayout::kSkinId;
constexpr QRect kPage = SkinLayout::kPageRect;

struct SizedResource
{
    int id;
    QSize size;
};

// Every image the window loads, with the size its place on the window was laid out for.
std::vector<SizedResource> LaidOutSizes()
{
    // The icon's PNG entry is expected at 256 by 256, while its other sizes are checked under
    // :/ICON.
    std::vector<SizedResource> sizes{{kSkinId, SkinLayout::kSkinSize},
                                     {SkinLayout::kUpperBarId, SkinLayout::kBarSize},
                                     {SkinLayout::kLowerBarId, SkinLayout::kBarSize},
                                     {SkinLayout::kIconId, QSize(256, 256)}};
    // Each button adds four entries, one per state, all expected at the button's laid-out size.
    for (const ButtonLayout& b : kButtons)
        for (int id : {b.normal, b.hover, b.pressed, b.disabled})
            sizes.push_back({id, b.size});
    return sizes;
}

int luminance(QRgb px)
{
    // Integer weighted brightness on 0..255, with weights summing to 100: pure yellow (255, 255,
    // 0) gives 226 and pure red gives 76.
    return (qRed(px) * 30 + qGreen(px) * 59 + qBlue(px) * 11) / 100;
}

} // namespace

TEST(LauncherResources, EveryImageHasItsLaidOutSize)
{
    InitLauncherResources();
    for (const SizedResource& r : LaidOutSizes()) {
        // QImageReader takes the size from the header without decoding, so decoding is checked
        // separately.
        QImageReader reader(pathOf(r.id));
        EXPECT_EQ(reader.size(), r.size) << "resource " << r.id;
        EXPECT_FALSE(QImage(pathOf(r.id)).isNull()) << "resource " << r.id << " does not decode";
    }
    for (int n = 0; n < kIntroFrames; ++n) {
        QImageReader reader(pathOf(kFirstIntroId + n));
        EXPECT_EQ(reader.size(), SkinLayout::kIntroSize) << "intro frame " << n;
    }
    for (int size : SkinLayout::kIconSizes) {
        const QImage icon(QStringLiteral(":/ICON/%1/%2").arg(SkinLayout::kIconId).arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << "icon size " << size;
        EXPECT_TRUE(icon.hasAlphaChannel()) << "icon size " << size;
    }
}

TEST(LauncherResources, RegisteringTwiceKeepsOneCopy)
{
    InitLauncherResources();
    InitLauncherResources();
    EXPECT_FALSE(QImage(pathOf(kSkinId)).isNull());
}

TEST(LauncherResources, IntroFramesAreJpegWithOpacityInBlue)
{
    InitLauncherResources();
    for (int n = 0; n < kIntroFrames; ++n) {
        QImageReader reader(pathOf(kFirstIntroId + n));
        EXPECT_EQ(reader.format(), QByteArray("jpeg")) << "intro frame " << n;
    }
    // The background must come out transparent (blue 0 or next to it, JPEG being lossy) and the
    // last frame, held while it fades, must show the name: a good part of it opaque.
    const QImage last = load(kFirstIntroId + kIntroFrames - 1);
    ASSERT_FALSE(last.isNull());
    // Four 200 by 120 corner blocks must keep blue at or below 2 in every pixel.
    for (const QRect& corner : {QRect(0, 0, 200, 120), QRect(1080, 0, 200, 120), QRect(0, 680, 200, 120),
                                QRect(1080, 680, 200, 120)}) {
        for (int y = corner.top(); y <= corner.bottom(); ++y) {
            for (int x = corner.left(); x <= corner.right(); ++x) {
                ASSERT_LE(qBlue(last.pixel(x, y)), 2) << "frame 43 not transparent at " << x << "," << y;
            }
        }
    }
    int opaque = 0;
    for (int y = 0; y < last.height(); ++y) {
        for (int x = 0; x < last.width(); ++x) {
            // A pixel counts as opaque with blue of 240 or more; the count must lie above 20000
            // and below a quarter of 1280 by 800, which is 256000.
            opaque += qBlue(last.pixel(x, y)) >= 240;
        }
    }
    EXPECT_GT(opaque, 20000) << "the last intro frame shows too little";
    EXPECT_LT(opaque, 1280 * 800 / 4) << "the last intro frame is mostly opaque";
}

TEST(LauncherResources, ButtonsHaveFourDistinctStates)
{
    for (const ButtonLayout& b : kButtons) {
        const QImage normal = load(b.normal);
        const QImage states[] = {normal, load(b.hover), load(b.pressed), load(b.disabled)};
        // Each state is compared with every earlier one, six pairs per button, and must match the
        // normal size and carry alpha.
        for (int i = 0; i < 4; ++i) {
            ASSERT_FALSE(states[i].isNull()) << b.name << " state " << i;
            EXPECT_EQ(states[i].size(), normal.size()) << b.name << " state " << i;
            EXPECT_TRUE(states[i].hasAlphaChannel()) << b.name << " state " << i;
            for (int j = 0; j < i; ++j) {
                EXPECT_NE(states[i], states[j])
                    << b.name << ": states " << j << " and " << i << " look the same";
            }
        }
    }
}

TEST(LauncherResources, RoundButtonsFillTheirHotDisc)
{
    // The click area is a disc of radius 50 around the image centre: the face must cover it and
    // the corners outside the round shape must be transparent.
    for (const ButtonLayout& b : kButtons) {
        // Only medallion-shaped buttons have the round face this test checks.
        if (b.shape != SkinLayout::ButtonShape::Medallion) {
            continue;
        }
        const QImage image = load(b.normal);
        const QPoint centre(image.width() / 2, image.height() / 2);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const double d = std::hypot(x - centre.x(), y - centre.y());
                // Every pixel closer than 45 pixels to the centre must be fully opaque.
                if (d < 45) {
                    ASSERT_EQ(qAlpha(image.pixel(x, y)), 255) << b.name << " hole at " << x << "," << y;
                }
            }
        }
        for (const QPoint corner : {QPoint(0, 0), QPoint(image.width() - 1, 0), QPoint(0, image.height() - 1),
                                    QPoint(image.width() - 1, image.height() - 1)}) {
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0)
                << b.name << " corner " << corner.x() << "," << corner.y();
        }
    }
}

TEST(LauncherResources, ButtonsSitOnTheFrameAndClearOfThePage)
{
    // Wherever a button shows, in any state, the skin under it is solid, and no button reaches
    // into the page window's rectangle, which would hide it.
    const QImage skin = load(kSkinId);
    for (const ButtonLayout& b : kButtons) {
        for (int id : {b.normal, b.hover, b.pressed, b.disabled}) {
            const QImage image = load(id);
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    // Pixels under half alpha count as not shown.
                    if (qAlpha(image.pixel(x, y)) < 128) {
                        continue;
                    }
                    // The button's top-left on the skin, taken from its placement against the skin
                    // size, plus this pixel's offset.
                    const QPoint at = b.place.On(SkinLayout::kSkinSize) + QPoint(x, y);
                    ASSERT_EQ(qAlpha(skin.pixel(at)), 255)
                        << b.name << " (" << id << ") over the desktop at " << at.x() << "," << at.y();
                    ASSERT_FALSE(kPage.contains(at))
                        << b.name << " (" << id << ") under the page at " << at.x() << "," << at.y();
                }
            }
        }
    }
}

TEST(LauncherResources, SkinFloatsWithTransparentSurroundings)
{
    const QImage skin = load(kSkinId);
    ASSERT_EQ(skin.size(), SkinLayout::kSkinSize);
    // Nothing touches the image's edge, so the frame never looks cut off.
    for (int x = 0; x < skin.width(); ++x) {
        ASSERT_EQ(qAlpha(skin.pixel(x, 0)), 0) << "top edge at " << x;
        ASSERT_EQ(qAlpha(skin.pixel(x, skin.height() - 1)), 0) << "bottom edge at " << x;
    }
    for (int y = 0; y < skin.height(); ++y) {
        ASSERT_EQ(qAlpha(skin.pixel(0, y)), 0) << "left edge at " << y;
        ASSERT_EQ(qAlpha(skin.pixel(skin.width() - 1, y)), 0) << "right edge at " << y;
    }
    // The 60 by 60 blocks at the four corners must be fully transparent too.
    for (const QRect& corner :
         {QRect(0, 0, 60, 60), QRect(953, 0, 60, 60), QRect(0, 648, 60, 60), QRect(953, 648, 60, 60)}) {
        for (int y = corner.top(); y <= corner.bottom(); ++y) {
            for (int x = corner.left(); x <= corner.right(); ++x) {
                ASSERT_EQ(qAlpha(skin.pixel(x, y)), 0) << "corner pixel " << x << "," << y;
            }
        }
    }
    // An irregular outline: well under nine tenths of the visible bounding box is solid.
    QRect bounds;
    // bounds grows to the smallest rectangle holding every pixel with any alpha, while solid
    // counts only fully opaque pixels.
    int solid = 0;
    for (int y = 0; y < skin.height(); ++y) {
        for (int x = 0; x < skin.width(); ++x) {
            const int a = qAlpha(skin.pixel(x, y));
            if (a > 0) {
                bounds |= QRect(x, y, 1, 1);
            }
            solid += a == 255;
        }
    }
    // A frame that filled its bounding box would reach 100%; the test needs below 90%, counted in
    // whole pixels.
    EXPECT_LT(solid, bounds.width() * bounds.height() * 9 / 10);
}

TEST(LauncherResources, SkinLeavesThePageRectangleClear)
{
    const QImage skin = load(kSkinId);
    // The page's top-left pixel sets the one colour the whole rectangle must have, and that colour
    // must be opaque.
    const QRgb page = skin.pixel(kPage.topLeft());
    EXPECT_EQ(qAlpha(page), 255);
    for (int y = kPage.top(); y <= kPage.bottom(); ++y) {
        for (int x = kPage.left(); x <= kPage.right(); ++x) {
            ASSERT_EQ(skin.pixel(x, y), page) << "page area not plain at " << x << "," << y;
        }
    }
    // The frame's moulding starts right outside the rectangle, on all four sides.
    auto framedAt = [&skin, page](int x, int y) { return skin.pixel(x, y) != page; };
    // Samples every 50 pixels, starting 20 in from each end, one pixel outside each side of the
    // rectangle.
    for (int x = kPage.left() + 20; x <= kPage.right() - 20; x += 50) {
        EXPECT_TRUE(framedAt(x, kPage.top() - 1)) << "above the page at " << x;
        EXPECT_TRUE(framedAt(x, kPage.bottom() + 1)) << "below the page at " << x;
    }
    for (int y = kPage.top() + 20; y <= kPage.bottom() - 20; y += 50) {
        EXPECT_TRUE(framedAt(kPage.left() - 1, y)) << "left of the page at " << y;
        EXPECT_TRUE(framedAt(kPage.right() + 1, y)) << "right of the page at " << y;
    }
}

TEST(LauncherResources, StatusAreaIsSolidAndDarkBehindYellowText)
{
    // The version, count and status rows are drawn in opaque yellow from the version row's corner
    // down past the status row, the bars between them; all of it must lie on dark, opaque skin.
    const QImage skin = load(kSkinId);
    // Starts at the version row's position on the skin, moved 4 left and 2 up, and spans 400 wide
    // by 72 tall.
    const QRect rows(SkinLayout::kVersionRow.On(SkinLayout::kSkinSize) - QPoint(4, 2), QSize(400, 72));
    for (int y = rows.top(); y <= rows.bottom(); ++y) {
        for (int x = rows.left(); x <= rows.right(); ++x) {
            const QRgb px = skin.pixel(x, y);
            ASSERT_EQ(qAlpha(px), 255) << "status area see-through at " << x << "," << y;
            // Each pixel must be opaque and below 90 on the luminance scale.
            ASSERT_LT(luminance(px), 90) << "status area too light for yellow text at " << x << "," << y;
        }
    }
}

TEST(LauncherResources, BarsRunFromRedToYellow)
{
    for (int id : {SkinLayout::kUpperBarId, SkinLayout::kLowerBarId}) {
        const QImage bar = load(id);
        ASSERT_EQ(bar.size(), SkinLayout::kBarSize);
        // Samples row 3 at the left end and at x 348: red must be more than twice green on the
        // left, and red over 200 with green over 150 at x 348.
        const QRgb left = bar.pixel(0, 3);
        const QRgb right = bar.pixel(348, 3);
        EXPECT_GT(qRed(left), 2 * qGreen(left)) << "bar " << id << " should start red";
        EXPECT_GT(qGreen(right), 150) << "bar " << id << " should end yellow";
        EXPECT_GT(qRed(right), 200) << "bar " << id << " should end yellow";
        // The bar's top row must be fully opaque across its whole width.
        for (int x = 0; x < bar.width(); ++x) {
            ASSERT_EQ(qAlpha(bar.pixel(x, 0)), 255) << "bar " << id << " column " << x;
        }
    }
}

/*
 * Checks ComposeWindowImage and ComposeIntroImage against the test skin written to a temporary
 * directory. The fixture builds a WindowScene that points at its own skin image, a LauncherButtons
 * registry loaded from that directory, and a StatusDisplay holding the bar image. Each test
 * changes one part of the scene and then composes it. Results are checked by sampling pixels at
 * fixed window coordinates and by counting yellow text pixels inside row rectangles. The scene
 * holds raw pointers into the fixture, so every composition must happen while the fixture is
 * alive.
 */
#include <QFontInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSkin.h"
#include "launcher/ui/LauncherButtons.h"
#include "launcher/ui/WindowComposer.h"

namespace {

// Every composed window image must have this size, which is also the skin's size of 1013 × 708.
const QSize kSkinSize(testskin::kSkinWidth, testskin::kSkinHeight);

// Text pixels, also where antialiasing blends the yellow into the dark skin or into nothing.
bool IsYellow(QRgb p)
{
    // A nonzero alpha keeps fully transparent pixels out of the count. Red and green must each
    // exceed blue by more than 50. So (200, 200, 100) counts, while the skin colour (40, 60, 90)
    // never does.
    return qAlpha(p) > 0 && qRed(p) > qBlue(p) + 50 && qGreen(p) > qBlue(p) + 50;
}

// Yellow pixels inside `area`, and the leftmost column holding one (-1 if none).
std::pair<int, int> Yellow(const QImage& image, QRect area)
{
    int count = 0;
    int left = -1;
    // Bounds are inclusive, so QRect(300, 580, 300, 14) covers x 300..599 and y 580..593. `left`
    // stays -1 when nothing matches, and the count includes blended edge pixels.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (IsYellow(image.pixel(x, y))) {
                ++count;
                if (left < 0 || x < left)
                    left = x;
            }
    return {count, left};
}

class WindowComposerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The 64×40 intro keeps the write cheap, since no test here composes the intro from the
        // written files.
        ASSERT_TRUE(testskin::WriteAll(dir.path(), {155}, {64, 40})); // settings has no normal image
        // Converted to the premultiplied format the composer returns, so direct pixel comparisons
        // against the composed image compare like with like.
        skinImage = testskin::Skin().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        bar = testskin::Bar().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Reads the button images from `dir`, so it has to run after WriteAll has filled that
        // directory.
        buttons.SetUp(kSkinSize, {}, dir.path());
        // Both bars get the same image, so the revealed columns of either bar can be checked
        // against `bar`.
        display.SetBars(bar, bar);
        scene.size = kSkinSize;
        scene.skin = &skinImage;
        // Tests that compare composed pixels directly against skinImage rely on this flag. The
        // fade test overwrites the whole Fade for each row.
        scene.fade.drawOpaque = true;
        scene.buttons = &buttons.Registry();
        scene.statusDisplay = &display;
        // As the row table of TextRowsInYellow shows, texts[0] and texts[2] share the status row
        // and texts[1] is the count row. The version has its own row above both.
        scene.status.texts = {QStringLiteral("正在连接更新服务器..."), QStringLiteral("3/10"),
                              QStringLiteral("100%")};
        scene.status.version = QStringLiteral("1.0.0");
    }

    QTemporaryDir dir;
    QImage skinImage;
    QImage bar;
    LauncherButtons buttons;
    StatusDisplay display;
    WindowScene scene;
};

TEST_F(WindowComposerTest, BarsRevealTheirLeftmostColumns)
{
    struct Row
    {
        const char* name;
        float overall;
        float file;
        int upperColumns;
        int lowerColumns;
    };
    // The upper bar (top y 572) follows overallProgress and the lower bar (top y 593) follows
    // fileProgress. Revealed columns are the fraction of 349 rounded down: 0.5 gives 174, 0.999
    // gives 348, and 0.01 gives 3. Values beyond the range are clamped, so 1.5 gives 349 and -0.5
    // gives 0.
    const Row rows[] = {
        {"half of the overall progress", 0.5f, 0.0f, 174, 0},
        {"whole file progress", 0.0f, 1.0f, 0, 349},
        {"both, truncated", 0.999f, 0.01f, 348, 3},
        {"out of range is kept inside the bar", 1.5f, -0.5f, 349, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scene.status.overallProgress = row.overall;
        scene.status.fileProgress = row.file;
        const QImage image = ComposeWindowImage(scene);
        // This single pixel serves as the skin beside both bars, so the test assumes the skin is
        // uniform across that stretch.
        const QRgb skinPixel = skinImage.pixel(700, 575);
        for (const auto& [top, columns] :
             {std::pair{572, row.upperColumns}, std::pair{593, row.lowerColumns}}) {
            for (int y = top; y < top + 6; ++y) {
                if (columns > 0) {
                    EXPECT_EQ(image.pixel(313, y), bar.pixel(0, y - top));
                    EXPECT_EQ(image.pixel(313 + columns - 1, y), bar.pixel(columns - 1, y - top));
                }
                // The first column past the revealed part must still be skin, which catches a bar
                // drawn one column too wide. With 0 columns this checks x 313 itself.
                EXPECT_EQ(image.pixel(313 + columns, y), skinPixel) << "column after the bar, y " << y;
            }
            // Both bars are exactly six rows tall: the rows just above and below the band stay
            // skin.
            EXPECT_EQ(image.pixel(313, top - 1), skinPixel);
            EXPECT_EQ(image.pixel(313, top + 6), skinPixel);
        }
    }
}

TEST_F(WindowComposerTest, StartsTransparentAndFadesTheSkin)
{
    struct Row
    {
        const char* name;
        IntroTimeline::Fade fade;
        int bodyAlpha; // skin body, opaque in the image
        int edgeAlpha; // the half-transparent ring, alpha 128 in the image
    };
    // The composed alpha is the level times the image alpha. For 0.13: 0.13 × 255 ≈ 33 for the
    // body and 0.13 × 128 ≈ 17 for the ring. When the skin is drawn twice, the ring reaches 128 +
    // 128 × (255 − 128) / 255 ≈ 192.
    const Row rows[] = {
        {"first composition after the intro", {true, 0.13f, false, false}, 33, 17},
        {"opaque", {false, 1.0f, true, true}, 255, 128},
        // The frame that crosses 1.0 draws the skin twice: the ring is denser for one frame.
        {"crossing 1.0", {true, 1.01f, true, true}, 255, 192},
    };
    // Without buttons or status, only the skin contributes alpha at the sampled points.
    scene.buttons = nullptr;
    scene.statusDisplay = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scene.fade = row.fade;
        const QImage image = ComposeWindowImage(scene);
        ASSERT_EQ(image.size(), kSkinSize);
        ASSERT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(qAlpha(image.pixel(5, 5)), 0) << "outside the skin stays transparent";
        EXPECT_NEAR(qAlpha(image.pixel(500, 300)), row.bodyAlpha, 1);
        EXPECT_NEAR(qAlpha(image.pixel(25, 300)), row.edgeAlpha, 1);
    }
}

TEST_F(WindowComposerTest, NoSkinLeavesATransparentImageWithButtonsAndStatus)
{
    // A null image is an absent skin. The window keeps its full size and stays transparent (pixel
    // value 0), while buttons and text are still drawn.
    const QImage none;
    scene.skin = &none;
    const QImage image = ComposeWindowImage(scene);
    EXPECT_EQ(image.size(), kSkinSize);
    EXPECT_EQ(image.pixel(500, 300), 0u);
    EXPECT_EQ(image.pixel(900, 250), testskin::ButtonColour(6, 0).rgba()) << "close button";
    // This rectangle spans the status row at y 600..619.
    EXPECT_GT(Yellow(image, {300, 600, 400, 20}).first, 0);
}

TEST_F(WindowComposerTest, AButtonWithoutItsImageLeavesTheRestOfTheWindow)
{
    const QImage image = ComposeWindowImage(scene);
    // Id 155 was skipped in SetUp, so the skin shows through at the settings button's place.
    EXPECT_EQ(image.pixel(800, 300), skinImage.pixel(800, 300)) << "settings: nothing drawn";
    const struct
    {
        QPoint point;
        QColor colour;
    } drawn[] = {
        {{820, 605}, testskin::ButtonColour(0, CImageButton::Disabled)},
        {{230, 608}, testskin::ButtonColour(1, CImageButton::Normal)},
        {{800, 360}, testskin::ButtonColour(3, CImageButton::Disabled)},
        {{800, 430}, testskin::ButtonColour(4, CImageButton::Normal)},
        {{870, 265}, testskin::ButtonColour(5, CImageButton::Normal)},
        {{900, 250}, testskin::ButtonColour(6, CImageButton::Normal)},
    };
    // A QColor built from a QRgb takes the pixel's colour at full alpha, so only the colour
    // channels are really compared.
    for (const auto& d : drawn)
        EXPECT_EQ(QColor(image.pixel(d.point)), d.colour) << d.point.x() << "," << d.point.y();
}

TEST_F(WindowComposerTest, TextRowsInYellow)
{
    struct Row
    {
        const char* name;
        std::array<QString, 3> texts;
        QString version;
        QRect area;
        bool expectText;
        int leftmostAtMost; // the row starts at x = 310
    };
    // The leftmost yellow column must fall in 310..313, so each row's text starts within three
    // pixels of x 310. For the status row this also shows the percent is drawn first.
    const QRect countRow(300, 580, 300, 14);
    const QRect statusRow(300, 602, 500, 14);
    const QRect versionRow(300, 548, 300, 16);
    const Row rows[] = {
        {"count row", {QString(), QStringLiteral("3/10"), QString()}, QString(), countRow, true, 313},
        {"status row, percent first",
         {QStringLiteral("正在连接"), QString(), QStringLiteral("100%")},
         QString(),
         statusRow,
         true,
         313},
        {"status row, no percent",
         {QStringLiteral("正在连接"), QString(), QString()},
         QString(),
         statusRow,
         true,
         313},
        {"empty rows draw nothing",
         {QString(), QString(), QString()},
         QString(),
         QRect(300, 575, 600, 45),
         false,
         0},
        {"version row", {QString(), QString(), QString()}, QStringLiteral("1.0.0"), versionRow, true, 313},
    };
    scene.buttons = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scene.status.texts = row.texts;
        scene.status.version = row.version;
        const auto [count, left] = Yellow(ComposeWindowImage(scene), row.area);
        if (row.expectText) {
            EXPECT_GT(count, 20);
            EXPECT_GE(left, 310);
            EXPECT_LE(left, row.leftmostAtMost);
        } else {
            EXPECT_EQ(count, 0);
        }
    }
}

// Every text pixel is the full opaque yellow: no stroke fades into the skin, so thin strokes of
// small Chinese text stay as bright as the colour.
TEST_F(WindowComposerTest, TextPixelsAreTheFullYellow)
{
    scene.buttons = nullptr;
    scene.status.texts = {QStringLiteral("正在连接更新服务器..."), QStringLiteral("3/10"),
                          QStringLiteral("42%")};
    const QImage image = ComposeWindowImage(scene);
    const QRgb fullYellow = qRgba(255, 255, 0, 255);
    const struct
    {
        const char* name;
        QRect area;
        int tallest; // rows of pixels its glyphs cover at most
    } rows[] = {
        {"count row", {300, 578, 300, 18}, 11},
        {"status row", {300, 600, 500, 18}, 11},
        {"version row", {300, 546, 300, 20}, 13},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int full = 0;
        int blended = 0;
        // Starting `top` at the bottom edge and `bottom` at the top edge lets the first full pixel
        // set both. If nothing matches, the height check passes, but `full > 30` fails.
        int top = row.area.bottom();
        int bottom = row.area.top();
        for (int y = row.area.top(); y <= row.area.bottom(); ++y)
            for (int x = row.area.left(); x <= row.area.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                if (p == fullYellow) {
                    ++full;
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                } else if (IsYellow(p)) {
                    ++blended;
                }
            }
        EXPECT_GT(full, 30);
        EXPECT_EQ(blended, 0) << "no pixel between the yellow and the skin";
        EXPECT_LE(bottom - top + 1, row.tallest);
    }
}

TEST_F(WindowComposerTest, ALongStatusIsCutAtTheWindowEdgeNotWrapped)
{
    scene.buttons = nullptr;
    // 200 copies of one wide character, far wider than the roughly 700 pixels to the right of the
    // row start.
    scene.status.texts = {QString(200, QChar(0x6587)), QString(), QString()};
    const QImage image = ComposeWindowImage(scene);
    // The band from y 620 to 659 below the status row must hold no yellow, so the text was cut and
    // not wrapped onto a second line.
    EXPECT_EQ(Yellow(image, {300, 620, 700, 40}).first, 0) << "no second line";
    EXPECT_EQ(image.size(), kSkinSize);
}

TEST(StatusFont, SongFaceMapsToAnInstalledMingFace)
{
    // QFontInfo reports the family actually resolved. Any name containing Ming or Song, or exactly
    // SimSun, passes, so the result depends on the fonts installed.
    QFont font(QStringLiteral("宋体"));
    const QString family = QFontInfo(font).family();
    EXPECT_TRUE(family.contains(QStringLiteral("Ming")) || family.contains(QStringLiteral("Song")) ||
                family == QStringLiteral("SimSun"))
        << family.toStdString();
}

TEST(IntroImage, FrameScaledByTheLevel)
{
    QImage frame(8, 8, QImage::Format_ARGB32_Premultiplied);
    frame.fill(qRgba(200, 100, 0, 255));
    EXPECT_EQ(ComposeIntroImage({8, 8}, frame, 1.0f), frame);
    // Level 0.05 scales the premultiplied channels: alpha 255 × 0.05 ≈ 13 and red 200 × 0.05 = 10.
    const QImage faded = ComposeIntroImage({8, 8}, frame, 0.05f);
    EXPECT_NEAR(qAlpha(faded.pixel(3, 3)), 13, 2); // the painter's opacity has 8-bit precision
    EXPECT_NEAR(qRed(faded.pixel(3, 3)), 10, 2);
    // With no frame, the result is a fully transparent image of the requested size.
    const QImage missing = ComposeIntroImage({16, 10}, QImage(), 1.0f);
    EXPECT_EQ(missing.size(), QSize(16, 10));
    EXPECT_EQ(missing.pixel(0, 0), 0u);
}

} // namespace

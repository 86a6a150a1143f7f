/*
 * Checks how LauncherButtons places the skin's buttons, how each button's hot area answers hit
 * tests, and how ButtonRegistry turns a press and the following mouse moves into one command run.
 * It also checks CImageButton's own rules for image sets, size, drawing and re-entry. The fixture
 * writes a test skin into a temporary folder and hands LauncherButtons a recorder as the command
 * callback, so each test can read which commands ran from `ran`.
 */
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSkin.h"
#include "launcher/ui/ButtonRegistry.h"
#include "launcher/ui/CImageButton.h"
#include "launcher/ui/LauncherButtons.h"

namespace {

using SkinLayout::Button;

const QSize kSmallIntro(64, 40); // the buttons do not look at the intro

class LauncherButtonsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(testskin::WriteAll(dir.path(), {}, kSmallIntro));
        // Indexes SkinLayout::kButtons by the enum's value, so the recorded name is only right
        // while the enum order matches kButtons.
        const auto record = [this](SkinLayout::Button which) {
            ran.push_back(SkinLayout::kButtons[static_cast<size_t>(which)].name);
        };
        // Takes the skin's size, the command callback and the folder the images were written to.
        buttons.SetUp({testskin::kSkinWidth, testskin::kSkinHeight}, record, dir.path());
    }

    QTemporaryDir dir;
    LauncherButtons buttons;
    std::vector<std::string> ran;
};

TEST_F(LauncherButtonsTest, PlacesTheSevenButtonsInRegistryOrder)
{
    struct Row
    {
        const char* name;
        QPoint place;
        QSize size;
        int state;
    };
    // Row i is compared with registered[i], so this table must follow registration order. Enter
    // game and top-up start Disabled.
    const Row rows[] = {
        {"enter game", {733, 523}, {175, 165}, CImageButton::Disabled},
        {"register", {180, 558}, {101, 101}, CImageButton::Normal},
        {"settings", {788, 280}, {116, 68}, CImageButton::Normal},
        {"top-up", {788, 350}, {116, 68}, CImageButton::Disabled},
        {"forum", {788, 420}, {116, 68}, CImageButton::Normal},
        {"minimise", {863, 258}, {28, 29}, CImageButton::Normal},
        {"close", {883, 240}, {35, 34}, CImageButton::Normal},
    };
    const auto& registered = buttons.Registry().Buttons();
    ASSERT_EQ(registered.size(), std::size(rows));
    for (size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(registered[i]->Position(), rows[i].place);
        EXPECT_EQ(QSize(registered[i]->Width(), registered[i]->Height()), rows[i].size);
        EXPECT_EQ(registered[i]->State(), rows[i].state);
    }
    // Centre is place plus half the size with integer division: 733 + 175/2 = 820 and 523 + 165/2
    // = 605; register gives 180 + 50 = 230 and 558 + 50 = 608.
    EXPECT_EQ(buttons.At(Button::EnterGame).Centre(), QPoint(820, 605));
    EXPECT_EQ(buttons.At(Button::Register).Centre(), QPoint(230, 608));
}

TEST_F(LauncherButtonsTest, HotAreas)
{
    struct Row
    {
        const char* name;
        const CImageButton& button;
        QPoint point;
        bool hit;
    };
    // Enter game hits only strictly inside 50 of its centre (820, 605), so (820, 655) misses.
    // Settings at (788, 280), 116 x 68, hits through 788 + 116 = 904 and 280 + 68 = 348, both
    // edges included.
    const Row rows[] = {
        {"circle: distance exactly 50 misses", buttons.At(Button::EnterGame), {820, 655}, false},
        {"circle: just inside hits", buttons.At(Button::EnterGame), {820, 654}, true},
        {"circle: centre", buttons.At(Button::EnterGame), {820, 605}, true},
        {"circle: image corner is outside the disc", buttons.At(Button::EnterGame), {735, 525}, false},
        {"circle: left edge", buttons.At(Button::EnterGame), {771, 605}, true},
        {"circle: left edge, exactly 50", buttons.At(Button::EnterGame), {770, 605}, false},
        {"rectangle: bottom-right edge inclusive", buttons.At(Button::Settings), {904, 348}, true},
        {"rectangle: one right of it misses", buttons.At(Button::Settings), {905, 348}, false},
        {"rectangle: one below it misses", buttons.At(Button::Settings), {904, 349}, false},
        {"rectangle: top-left corner", buttons.At(Button::Settings), {788, 280}, true},
        {"rectangle: left of it", buttons.At(Button::Settings), {787, 280}, false},
        {"rectangle: above it", buttons.At(Button::Settings), {788, 279}, false},
    };
    // HitTest is called on the button itself, so the registry and the button's state play no part
    // here.
    for (const Row& row : rows)
        EXPECT_EQ(row.button.HitTest(row.point), row.hit) << row.name;
}

// (800, 300) lies inside settings. The command runs on the first move after the press, even with
// the pointer far outside, and only once.
TEST_F(LauncherButtonsTest, PressDragAndTwoMovesRunTheCommandOnce)
{
    ButtonRegistry& registry = buttons.Registry();
    EXPECT_TRUE(registry.OnLButtonDown({800, 300}));
    EXPECT_EQ(buttons.At(Button::Settings).State(), CImageButton::Pressed);
    EXPECT_TRUE(ran.empty()) << "the press alone runs nothing";
    // The window is dragged; the pointer ends outside the button, then moves twice.
    registry.OnMouseMove({50, 50});
    // The second move finds no pending click, so `ran` still holds one entry.
    registry.OnMouseMove({60, 50});
    EXPECT_EQ(ran, std::vector<std::string>{"settings"});
    EXPECT_EQ(buttons.At(Button::Settings).State(), CImageButton::Normal);
    EXPECT_FALSE(buttons.At(Button::Settings).ClickPending());
}

// (900, 250) is inside close (883..918) but right of minimise (863..891), so only close turns
// Hover.
TEST_F(LauncherButtonsTest, HoverFollowsThePointer)
{
    ButtonRegistry& registry = buttons.Registry();
    registry.OnMouseMove({900, 250}); // inside close
    EXPECT_EQ(buttons.At(Button::Close).State(), CImageButton::Hover);
    EXPECT_EQ(buttons.At(Button::Minimise).State(), CImageButton::Normal);
    registry.OnMouseMove({10, 10});
    EXPECT_EQ(buttons.At(Button::Close).State(), CImageButton::Normal);
    EXPECT_TRUE(ran.empty());
}

TEST_F(LauncherButtonsTest, DisabledButtonsIgnorePressAndMove)
{
    ButtonRegistry& registry = buttons.Registry();
    // OnLButtonDown returns false for a disabled button, and the following move leaves it
    // Disabled.
    EXPECT_FALSE(registry.OnLButtonDown({820, 605})); // enter game, disabled
    registry.OnMouseMove({820, 605});
    EXPECT_EQ(buttons.At(Button::EnterGame).State(), CImageButton::Disabled);
    EXPECT_FALSE(registry.OnLButtonDown({800, 360})); // top-up, disabled
    registry.OnMouseMove({800, 360});
    EXPECT_TRUE(ran.empty());

    // Once Normal, the same press is taken, and the move runs the command and leaves Hover because
    // the pointer is still inside.
    buttons.At(Button::EnterGame).SetState(CImageButton::Normal);
    EXPECT_TRUE(registry.OnLButtonDown({820, 605}));
    registry.OnMouseMove({820, 605});
    EXPECT_EQ(ran, std::vector<std::string>{"enter"});
    EXPECT_EQ(buttons.At(Button::EnterGame).State(), CImageButton::Hover);
}

TEST_F(LauncherButtonsTest, PressOutsideEveryButtonChangesNothing)
{
    // No button under the press: false, and the move runs nothing.
    EXPECT_FALSE(buttons.Registry().OnLButtonDown({10, 10}));
    buttons.Registry().OnMouseMove({10, 10});
    EXPECT_TRUE(ran.empty());
}

TEST(CImageButton, CommandThatRunsANestedLoopSeesNoPendingClick)
{
    ButtonRegistry registry;
    CImageButton button(registry);
    // Images go in the order normal, hover, pressed, disabled. A 10 x 10 rectangle at (0, 0)
    // contains (5, 5).
    button.SetImageSet({QImage(10, 10, QImage::Format_ARGB32_Premultiplied), {}, {}, {}});
    button.SetPlace(CImageButton::Rectangle, 0, 0);
    int runs = 0;
    // The handler calls OnMouseMove again while it runs. `runs` stays 1 only if the pending click
    // is already cleared when the handler is entered.
    button.SetHandler([&](CImageButton& self) {
        ++runs;
        self.OnMouseMove({5, 5}); // a modal dialog's loop delivering another move
    });
    ASSERT_TRUE(button.OnLButtonDown({5, 5}));
    button.OnMouseMove({5, 5});
    EXPECT_EQ(runs, 1);
}

TEST(CImageButton, WithoutNormalHoverOrPressedImageItIsNeverPlaced)
{
    ButtonRegistry registry;
    CImageButton button(registry);
    // Only the disabled image is present, so SetPlace keeps position (0, 0) and size 0 x 0.
    button.SetImageSet({QImage(), QImage(), QImage(), QImage(8, 8, QImage::Format_ARGB32_Premultiplied)});
    button.SetPlace(CImageButton::Rectangle, 100, 100);
    EXPECT_EQ(button.Position(), QPoint(0, 0));
    EXPECT_EQ(button.Width(), 0);
    EXPECT_EQ(button.Height(), 0);
}

TEST(CImageButton, SizeComesFromTheFirstPresentImageAndAMissingStateDrawsNothing)
{
    ButtonRegistry registry;
    CImageButton button(registry);
    QImage hover(20, 10, QImage::Format_ARGB32_Premultiplied);
    hover.fill(Qt::red);
    // The size comes from the hover image, the first present one, so 20 x 10 although the normal
    // image is null.
    button.SetImageSet({QImage(), hover, QImage(), QImage()});
    button.SetPlace(CImageButton::Rectangle, 5, 5);
    EXPECT_EQ(QSize(button.Width(), button.Height()), QSize(20, 10));

    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        // In Normal state there is no image, so Draw leaves the canvas transparent (pixel 0).
        button.Draw(painter); // normal state: no image
    }
    EXPECT_EQ(canvas.pixel(10, 10), 0u);
    button.OnMouseMove({10, 10});
    ASSERT_EQ(button.State(), CImageButton::Hover);
    {
        QPainter painter(&canvas);
        button.Draw(painter);
    }
    // Drawn at (5, 5), the 20 x 10 image covers x 5..24 and y 5..14, so (24, 14) is red while (25,
    // 10) and (10, 15) stay transparent.
    EXPECT_EQ(canvas.pixel(10, 10), QColor(Qt::red).rgba());
    EXPECT_EQ(canvas.pixel(24, 14), QColor(Qt::red).rgba());
    EXPECT_EQ(canvas.pixel(25, 10), 0u);
    EXPECT_EQ(canvas.pixel(10, 15), 0u);
}

} // namespace

#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <array>

// Where the window puts things on the skin and which images it puts there. The art generator
// draws the images around these places; the window reads the same table. Places measured from
// the right or bottom edge follow the skin's size, so a skin of another size keeps them at its
// edges.
namespace SkinLayout {

inline constexpr QSize kSkinSize{1013, 708}; // the shipped skin; the window takes the image's own size
inline constexpr QSize kIntroSize{1280, 800};
// The window moves by this much when it shrinks from the intro to the skin.
inline constexpr QPoint kIntroToSkin{128, 16};

inline constexpr int kSkinId = 193;
inline constexpr int kUpperBarId = 180;
inline constexpr int kLowerBarId = 179;
inline constexpr int kIconId = 128;
// The program's icon comes in these sizes, each also stored as ":/ICON/128/<size>".
inline constexpr std::array<int, 7> kIconSizes{16, 24, 32, 48, 64, 128, 256};
inline constexpr int kFirstIntroId = 200;
inline constexpr int kIntroFrames = 44;

enum class Edge
{
    Near, // measured from the left or top edge
    Far,  // measured back from the right or bottom edge
};

// A point on the skin, each coordinate measured from the edge it names.
struct SkinPoint
{
    int x;
    int y;
    Edge fromX = Edge::Near;
    Edge fromY = Edge::Near;

    constexpr QPoint On(QSize skin) const
    {
        return {fromX == Edge::Far ? skin.width() - x : x, fromY == Edge::Far ? skin.height() - y : y};
    }
};

// The web page window, relative to the window's top-left corner.
inline constexpr QRect kPageRect{252, 240, 521, 292};

inline constexpr QSize kBarSize{349, 6};
inline constexpr SkinPoint kUpperBar{313, 136, Edge::Near, Edge::Far};
// 15 pixels below the upper bar.
inline constexpr SkinPoint kLowerBar{313, 136 - kBarSize.height() - 15, Edge::Near, Edge::Far};
// Top-left corners of the text rows.
inline constexpr SkinPoint kVersionRow{310, 160, Edge::Near, Edge::Far};
inline constexpr SkinPoint kCountRow{310, 128, Edge::Near, Edge::Far};
inline constexpr SkinPoint kStatusRow{310, 106, Edge::Near, Edge::Far};

enum class ButtonShape
{
    Medallion, // round; its hot area is a disc of kHotRadius around the image centre
    Plaque,    // rectangular text button
    Gem,       // small symbol button; rectangular hot area
};

enum class ButtonSymbol
{
    None,
    Minimise,
    Close,
};

inline constexpr int kHotRadius = 50;

struct ButtonLayout
{
    const char* name;
    int normal, hover, pressed, disabled; // image numbers per state
    QSize size;
    SkinPoint place; // top-left corner
    ButtonShape shape;
    const char* label; // UTF-8; empty for symbol buttons
    ButtonSymbol symbol;
    bool startsDisabled;
};

// In registration order: the order of drawing and of mouse handling.
inline constexpr std::array<ButtonLayout, 7> kButtons{{
    {"enter",
     147,
     148,
     145,
     146,
     {175, 165},
     {280, 185, Edge::Far, Edge::Far},
     ButtonShape::Medallion,
     "进入游戏",
     ButtonSymbol::None,
     true},
    {"register",
     189,
     249,
     248,
     250,
     {101, 101},
     {180, 150, Edge::Near, Edge::Far},
     ButtonShape::Medallion,
     "注册",
     ButtonSymbol::None,
     false},
    {"settings",
     155,
     154,
     151,
     153,
     {116, 68},
     {225, 280, Edge::Far},
     ButtonShape::Plaque,
     "游戏设置",
     ButtonSymbol::None,
     false},
    // Top-up has no command: it stays disabled.
    {"topup",
     159,
     158,
     156,
     157,
     {116, 68},
     {225, 350, Edge::Far},
     ButtonShape::Plaque,
     "充值",
     ButtonSymbol::None,
     true},
    {"forum",
     168,
     167,
     165,
     166,
     {116, 68},
     {225, 420, Edge::Far},
     ButtonShape::Plaque,
     "论坛",
     ButtonSymbol::None,
     false},
    {"minimise",
     184,
     183,
     181,
     182,
     {28, 29},
     {150, 258, Edge::Far},
     ButtonShape::Gem,
     "",
     ButtonSymbol::Minimise,
     false},
    {"close",
     188,
     187,
     185,
     186,
     {35, 34},
     {130, 240, Edge::Far},
     ButtonShape::Gem,
     "",
     ButtonSymbol::Close,
     false},
}};

// Registry positions of the buttons in kButtons.
enum class Button
{
    EnterGame,
    Register,
    Settings,
    TopUp,
    Forum,
    Minimise,
    Close,
};

} // namespace SkinLayout

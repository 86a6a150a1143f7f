#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <array>

// Where the window puts things on the skin: the art is drawn around these places.
namespace SkinLayout {

inline constexpr QSize kSkinSize{1013, 708};
inline constexpr QRect kPageRect{252, 240, 521, 292};
inline constexpr QSize kBarSize{349, 6};
inline constexpr QPoint kUpperBar{313, 572};
inline constexpr QPoint kLowerBar{313, 593};
inline constexpr QPoint kVersionRow{310, 548};
inline constexpr QPoint kCountRow{310, 580};
inline constexpr QPoint kStatusRow{310, 602};
inline constexpr int kUpperBarId = 180;
inline constexpr int kLowerBarId = 179;
inline constexpr int kSkinId = 193;
inline constexpr int kIconId = 128;
inline constexpr int kFirstIntroId = 200;
inline constexpr int kIntroFrames = 44;
inline constexpr QSize kIntroSize{1280, 800};
// The window moves by this much when it shrinks from the intro to the skin.
inline constexpr QPoint kIntroToSkin{128, 16};

enum class ButtonShape
{
    Medallion, // round, hot disc of radius 50 around the image centre
    Plaque,    // rectangular text button
    Gem,       // small round symbol button
};

enum class ButtonSymbol
{
    None,
    Minimise,
    Close,
};

struct ButtonSpec
{
    const char* name;
    int normal, hover, pressed, disabled; // resource numbers per state
    QSize size;
    QPoint place;
    ButtonShape shape;
    const char* label; // UTF-8; empty for symbol buttons
    ButtonSymbol symbol;
};

inline constexpr int kHotRadius = 50;

inline const std::array<ButtonSpec, 7> kButtons{{
    {"enter",
     147,
     148,
     145,
     146,
     {175, 165},
     {733, 523},
     ButtonShape::Medallion,
     "进入游戏",
     ButtonSymbol::None},
    {"register",
     189,
     249,
     248,
     250,
     {101, 101},
     {180, 558},
     ButtonShape::Medallion,
     "注册",
     ButtonSymbol::None},
    {"settings",
     155,
     154,
     151,
     153,
     {116, 68},
     {788, 280},
     ButtonShape::Plaque,
     "游戏设置",
     ButtonSymbol::None},
    {"topup", 159, 158, 156, 157, {116, 68}, {788, 350}, ButtonShape::Plaque, "充值", ButtonSymbol::None},
    {"forum", 168, 167, 165, 166, {116, 68}, {788, 420}, ButtonShape::Plaque, "论坛", ButtonSymbol::None},
    {"minimise", 184, 183, 181, 182, {28, 29}, {863, 258}, ButtonShape::Gem, "", ButtonSymbol::Minimise},
    {"close", 188, 187, 185, 186, {35, 34}, {883, 240}, ButtonShape::Gem, "", ButtonSymbol::Close},
}};

inline QPoint centreOf(const ButtonSpec& b)
{
    return {b.place.x() + b.size.width() / 2, b.place.y() + b.size.height() / 2};
}

} // namespace SkinLayout

#pragma once

#include <QColor>
#include <QImage>
#include <QString>

// A complete set of window images, small stand-ins for the shipped art, written as numbered
// files the way the program's image root holds them.
namespace testskin {

constexpr int kSkinWidth = 1013;
constexpr int kSkinHeight = 708;
constexpr int kBarWidth = 349;
const QColor kSkinColour(40, 60, 90, 255);
const QColor kSkinEdgeColour(40, 60, 90, 128); // a half-transparent ring around the body

// Intro frame i: blue 255 (opaque) everywhere but a black (transparent) band at the top,
// red 200, green 4 × i so every frame differs.
QImage IntroFrame(int i, QSize size = {1280, 800});
QImage Skin();
QImage Bar();
// Button image for registry position `button` (0..6) and state (0..3): its own colour.
QImage ButtonImage(int button, int state);
QColor ButtonColour(int button, int state);

// Writes every image into `dir`; ids listed in `skip` are left out. Tests that do not look at
// the intro pass a small `introSize` to keep it cheap. Returns false on a write error.
bool WriteAll(const QString& dir, const QList<int>& skip = {}, QSize introSize = {1280, 800});

} // namespace testskin

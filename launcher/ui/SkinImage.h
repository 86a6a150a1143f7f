#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QString>

// Every image of the window is a numbered resource under one root: ":/PNG" in the program,
// a plain directory of files named by number in tests and benchmarks.
namespace skin {

// ":/PNG", or the directory named by LAUNCHER_IMAGE_ROOT when that is set (tests run the
// real program against images of their own).
QString DefaultImageRoot();

// The raw bytes of image `id`. False, and `out` unchanged, when there is no such image.
bool LoadSkinImageBytes(int id, QByteArray& out, const QString& root = DefaultImageRoot());

// Decodes image `id` (PNG or JPEG alike) into premultiplied ARGB, the form every drawing
// step uses. False, and `out` unchanged, when the image is missing; an image that exists
// but does not decode leaves `out` null and still returns true, so it draws nothing.
bool LoadSkinImage(int id, QImage& out, const QString& root = DefaultImageRoot());

// The program's icon in every size it carries (from the program's resources only); null when
// the program is built without its images.
QIcon ProgramIcon();

// The 1-bit outline of an image for a window that nothing composites: the pixels at least half
// opaque. Such a window shows only these; the rest shows what is behind it.
// One bit per pixel, 1 inside.
QImage ShapeMask(const QImage& image);

// Two outlines (from ShapeMask) alike bit for bit, the padding at each row's end aside. QImage's
// own comparison reads a 1-bit image pixel by pixel: milliseconds a frame at the intro's size.
bool SameOutline(const QImage& a, const QImage& b);

// The stored intro frames keep their opacity in the blue channel: alpha = blue, blue = 0,
// red and green kept. Returns premultiplied ARGB; a null image stays null.
QImage AlphaFromBlue(const QImage& opaqueFrame);

} // namespace skin

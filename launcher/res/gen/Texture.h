#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>

// Deterministic surface textures: the same seed gives the same pixels on every run.
class Texture
{
public:
    // Fractal value noise in 0..1 at (x, y); `scale` is the size of the coarsest feature in pixels.
    static double fractalNoise(double x, double y, double scale, uint32_t seed, int octaves = 5);
    // Dark stone: `dark` and `light` mixed by fractal noise with fine grain and faint veins.
    static QImage stone(QSize size, const QColor& dark, const QColor& light, uint32_t seed);
    // Brushed metal streaks, for plates.
    static QImage brushed(QSize size, const QColor& base, uint32_t seed);
};

/*
 * Builds deterministic textures from a hashed integer lattice. hash gives each cell and seed a
 * 32-bit value, lattice scales it to 0..1, and valueNoise blends a cell's four corners with
 * smoothed weights. fractalNoise sums several such layers, each at twice the frequency and half
 * the weight of the last. stone and brushed turn these values into a colour for every pixel.
 */
#include "Texture.h"

#include <algorithm>
#include <cmath>

namespace {

uint32_t hash(int32_t x, int32_t y, uint32_t seed)
{
    uint32_t h = seed * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(x) * 0x85EBCA77u;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(y) * 0xC2B2AE3Du;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

double lattice(int32_t x, int32_t y, uint32_t seed)
{
    // Dividing by the largest 32-bit value maps every hash into 0..1 inclusive.
    return hash(x, y, seed) / 4294967295.0;
}

double smooth(double t)
{
    // The weight has zero slope at 0 and 1, so no creases show along cell edges; for example, t =
    // 0.25 gives 0.15625.
    return t * t * (3.0 - 2.0 * t);
}

double valueNoise(double x, double y, uint32_t seed)
{
    // floor, not truncation, so negative coordinates still pick the cell below.
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const auto ix = static_cast<int32_t>(fx);
    const auto iy = static_cast<int32_t>(fy);
    const double tx = smooth(x - fx);
    const double ty = smooth(y - fy);
    const double a = lattice(ix, iy, seed);
    const double b = lattice(ix + 1, iy, seed);
    const double c = lattice(ix, iy + 1, seed);
    const double d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

QRgb mix(const QColor& a, const QColor& b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return qRgb(static_cast<int>(a.red() + (b.red() - a.red()) * t),
                static_cast<int>(a.green() + (b.green() - a.green()) * t),
                static_cast<int>(a.blue() + (b.blue() - a.blue()) * t));
}

} // namespace

double Texture::fractalNoise(double x, double y, double scale, uint32_t seed, int octaves)
{
    double sum = 0;
    double amplitude = 0.5;
    double norm = 0;
    // For example, scale 160 makes the first layer's cells 160 pixels wide; each later layer
    // halves that.
    double f = 1.0 / scale;
    for (int o = 0; o < octaves; ++o) {
        // Each layer gets its own seed, so the layers do not share one lattice.
        sum += amplitude * valueNoise(x * f, y * f, seed + static_cast<uint32_t>(o) * 101u);
        norm += amplitude;
        amplitude *= 0.5;
        f *= 2.0;
    }
    // Dividing by the summed weights keeps the result in 0..1.
    return sum / norm;
}

QImage Texture::stone(QSize size, const QColor& dark, const QColor& light, uint32_t seed)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const double cloud = fractalNoise(x, y, 160, seed, 5);
            // Veins: thin dark lines where a second noise field crosses its middle value.
            const double vein = std::abs(fractalNoise(x, y, 90, seed + 7, 4) - 0.5);
            const double grain = lattice(x, y, seed + 13) - 0.5;
            // Cloud values of 0.3 give t = 0 (dark) and 0.925 give t = 1 (light); mix clamps
            // anything outside that range.
            double t = (cloud - 0.3) * 1.6 + grain * 0.12;
            // The darkening is strongest on the vein's centre line and fades to nothing at its
            // edge; vein 0 subtracts 0.25, and vein 0.006 subtracts 0.125.
            if (vein < 0.012) {
                t -= 0.25 * (1.0 - vein / 0.012);
            }
            // qRgb sets full alpha, so these straight values are also valid premultiplied pixels;
            // every pixel is written, so the image needs no fill.
            line[x] = mix(dark, light, t);
        }
    }
    return image;
}

QImage Texture::brushed(QSize size, const QColor& base, uint32_t seed)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    const QColor lighter = base.lighter(135);
    const QColor darker = base.darker(135);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Long streaks along x, fine grain across.
            const double streak = valueNoise(x / 60.0, y / 1.5, seed);
            const double grain = lattice(x, y, seed + 3) - 0.5;
            // Streaks move the mix by up to ±0.4 around the middle, and grain by up to ±0.075.
            line[x] = mix(darker, lighter, 0.5 + (streak - 0.5) * 0.8 + grain * 0.15);
        }
    }
    return image;
}

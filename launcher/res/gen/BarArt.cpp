/*
 * Draws the progress bar fill pixel by pixel. Colour comes from the column through a four-stop
 * gradient, and brightness from the row: lightened towards white near the top, scaled darker
 * towards the bottom.
 */
#include "BarArt.h"

#include <algorithm>
#include <cmath>

namespace {

QRgb along(double t)
{
    // Red -> orange -> yellow, hand-tuned stops.
    struct Stop
    {
        double at;
        int r, g, b;
    };
    static constexpr Stop stops[] = {
        {0.00, 168, 14, 8}, {0.35, 226, 62, 12}, {0.70, 250, 150, 24}, {1.00, 255, 226, 60}};
    // Finds the first stop at or past t and interpolates linearly from the stop before it; t = 0.5
    // lies between 0.35 and 0.70, with f about 0.43.
    for (size_t i = 1; i < std::size(stops); ++i) {
        if (t <= stops[i].at) {
            const Stop& a = stops[i - 1];
            const Stop& b = stops[i];
            const double f = (t - a.at) / (b.at - a.at);
            return qRgb(static_cast<int>(a.r + (b.r - a.r) * f), static_cast<int>(a.g + (b.g - a.g) * f),
                        static_cast<int>(a.b + (b.b - a.b) * f));
        }
    }
    // Reached only for t above 1, and gives the last stop's colour.
    return qRgb(255, 226, 60);
}

} // namespace

QImage BarArt::draw(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    const int h = size.height();
    for (int y = 0; y < h; ++y) {
        // Brightness across the bar: a highlight just below the top, darker at the bottom.
        const double v = (h > 1) ? static_cast<double>(y) / (h - 1) : 0.5;
        // light is 1.0 at the top row and peaks at 1.45 at v = 0.18. From v = 0.3 it falls
        // linearly to 0.685 at the bottom row.
        const double light =
            v < 0.3 ? 1.0 + 0.45 * (1.0 - std::abs(v - 0.18) / 0.18) : 1.0 - 0.45 * (v - 0.3);
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const QRgb c = along(size.width() > 1 ? static_cast<double>(x) / (size.width() - 1) : 0);
            auto lit = [light](int channel) {
                // Above 1 the channel moves towards 255 by the excess (light 1.2 takes 100 to
                // 131); below 1 it is scaled down.
                const double value =
                    light > 1.0 ? channel + (255 - channel) * (light - 1.0) : channel * light;
                return std::clamp(static_cast<int>(value), 0, 255);
            };
            line[x] = qRgb(lit(qRed(c)), lit(qGreen(c)), lit(qBlue(c)));
        }
    }
    return image;
}

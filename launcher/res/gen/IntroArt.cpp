/*
 * Renders the animated intro one frame at a time, and converts frames to and from a stored form
 * that keeps opacity in the blue channel. The constructor prepares everything that stays the same
 * between frames: the name's outline with its metal image and glow, the emblem and its glow in a
 * box of their own, and a fixed set of sparks from a seeded generator, so every run yields the
 * same frames. frame then stacks seven layers for frame n. Each layer works out its own progress
 * from n and draws nothing outside its time window.
 */
#include "IntroArt.h"

#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "Blur.h"
#include "Lettering.h"
#include "Metal.h"
#include "Ornament.h"
#include "launcher/core/SkinLayout.h"

namespace {

constexpr QPointF kNameCentre{640, 440};
constexpr QPointF kEmblemCentre{640, 300};
constexpr QSize kEmblemBox{260, 260};
constexpr int kSparkCount = 64;
// Opacity below which toBlueAlpha darkens red and green in proportion.
constexpr int kFadeBelow = 24;
// The sheen and flare run from frame 27 through frame 40.
constexpr int kShineStart = 27;
constexpr int kShineFrames = 13;

qreal clamp01(qreal v)
{
    return std::clamp(v, 0.0, 1.0);
}

qreal easeOut(qreal t)
{
    t = clamp01(t);
    // Cubic ease-out: a fast start and a slow finish. For example, t = 0.5 gives 1 − 0.125 =
    // 0.875.
    return 1 - (1 - t) * (1 - t) * (1 - t);
}

qreal easeInOut(qreal t)
{
    t = clamp01(t);
    // Smoothstep, slow at both ends: t = 0.25 gives 0.0625 × 2.5 ≈ 0.156, and t = 0.5 gives 0.5.
    return t * t * (3 - 2 * t);
}

// Progress of a step that runs from frame `first` over `length` frames.
qreal phase(int n, int first, int length)
{
    // For example, n = 10, first = 6 and length = 16 give 0.25. Frames before first give 0, and
    // frames past first + length give 1.
    return clamp01(static_cast<qreal>(n - first) / length);
}

// Small deterministic generator for spark placement.
class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    qreal next()
    {
        // Linear congruential step on the 32-bit unsigned state, which wraps modulo 2^32. The top
        // 24 bits divided by 2^24 give a value in [0, 1).
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) / 16777216.0;
    }
    qreal between(qreal a, qreal b) { return a + (b - a) * next(); }

private:
    uint32_t m_state;
};

QImage blankFrame(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QPainterPath emblemShape(QPointF c, qreal rays)
{
    QPainterPath path;
    for (int i = 0; i < 12; ++i) {
        // Twelve blades 30° apart, starting straight up and turned by rays degrees; every third is
        // longer, 104 against 80. The winding fill keeps the overlaps at the centre solid instead
        // of cancelling them out.
        path.addPath(Ornament::blade(c, i * 30.0 - 90 + rays, i % 3 == 0 ? 104 : 80, 20));
    }
    path.setFillRule(Qt::WindingFill);
    return path;
}

} // namespace

IntroArt::IntroArt()
{
    const QFont font = Lettering::font(Lettering::titleFamily(), 128);
    // The outline is built once. drawName, drawRules, drawShine, shineX and the spark targets all
    // measure against it or clip to it.
    m_name = Lettering::centredPath(QStringLiteral("ORVANNA"), font, kNameCentre, 26);

    m_nameImage = blankFrame(SkinLayout::kIntroSize);
    {
        QPainter p(&m_nameImage);
        p.setRenderHint(QPainter::Antialiasing);
        Lettering::drawMetalText(p, m_name, Metal::Tone::Ember, 3.0, QColor(0, 0, 0, 235));
    }
    m_nameGlow = Blur::glow(m_name, SkinLayout::kIntroSize, QColor(255, 120, 0, 230), 36);

    // The emblem is drawn about the middle of its own box and placed per frame.
    const QPointF c(kEmblemBox.width() / 2.0, kEmblemBox.height() / 2.0);
    m_emblemImage = blankFrame(kEmblemBox);
    {
        QPainter p(&m_emblemImage);
        p.setRenderHint(QPainter::Antialiasing);
        Metal::fillRaised(p, emblemShape(c, 0), Metal::Tone::Ember, 1.5);
        QPainterPath ring;
        ring.addEllipse(c, 58, 58);
        QPainterPath hole;
        hole.addEllipse(c, 40, 40);
        ring.addPath(hole); // odd-even: a hole in the middle
        // A dark copy shifted 3 px down gives the ring a drop shadow beneath its raised fill.
        p.fillPath(ring.translated(0, 3), QColor(0, 0, 0, 200));
        Metal::fillRaised(p, ring, Metal::Tone::Ember, 2.0);
        // The gradient's centre sits up and left of the stone's centre, so the bright core reads
        // as a highlight.
        QRadialGradient stone(c - QPointF(8, 10), 44);
        stone.setColorAt(0.0, QColor(255, 200, 0));
        stone.setColorAt(0.35, QColor(230, 40, 0));
        stone.setColorAt(1.0, QColor(90, 0, 0));
        p.setPen(QPen(QColor(0, 0, 0, 220), 2));
        p.setBrush(stone);
        p.drawEllipse(c, 30, 30);
    }
    QPainterPath emblemDisc;
    emblemDisc.addEllipse(QPointF(c), 66, 66);
    m_emblemGlow = Blur::glow(emblemDisc, kEmblemBox, QColor(255, 110, 0, 200), 40);

    // The fixed seed puts the sparks in the same places on every run, so frames rendered
    // separately still match.
    Random random(20261212);
    const QRectF ink = m_name.boundingRect();
    for (int i = 0; i < kSparkCount; ++i) {
        Spark s;
        const qreal angle = random.between(0, 2 * M_PI);
        const qreal distance = random.between(0.55, 1.0);
        // Start points lie on an ellipse with 620 × 380 px radii about the name centre, pulled in
        // to 55–100 % of it. End points fall within the name's ink width and within 14 px of its
        // centre line.
        s.from = kNameCentre + QPointF(std::cos(angle) * 620 * distance, std::sin(angle) * 380 * distance);
        s.to = QPointF(random.between(ink.left(), ink.right()), kNameCentre.y() + random.between(-14, 14));
        s.size = random.between(1.6, 4.2);
        // The birth frame runs from −4 to 12, cut toward zero. Sparks born before frame 0 are
        // already in flight at the first frame.
        s.born = static_cast<int>(random.between(-4, 12));
        s.life = static_cast<int>(random.between(12, 22));
        m_sparks.append(s);
    }
}

QImage IntroArt::frame(int n) const
{
    QImage image = blankFrame(SkinLayout::kIntroSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Emblem first and sparks last, so the sparks fly over everything and the emblem sits behind
    // the name.
    drawEmblem(p, n);
    drawLightLine(p, n);
    drawFlare(p, n);
    drawName(p, n);
    drawRules(p, n);
    drawShine(p, n);
    drawSparks(p, n);
    return image;
}

void IntroArt::drawLightLine(QPainter& p, int n) const
{
    // A line of light opens from the centre, then fades as the name rises out of it.
    const qreal grow = easeOut(phase(n + 2, 0, 14));
    const qreal fade = 1.0 - phase(n, 14, 14);
    if (grow <= 0 || fade <= 0) {
        return;
    }
    const qreal halfWidth = 520 * grow;
    p.save();
    p.setOpacity(fade);
    // Three layers, from a wide dim haze to a thin bright core. Each is a circle squashed
    // vertically to its height: with halfWidth 520, the 60 px layer is scaled by 60 / 1040.
    for (const auto& [height, alpha] : {std::pair{60.0, 110}, std::pair{14.0, 200}, std::pair{3.0, 255}}) {
        QRadialGradient beam(kNameCentre, halfWidth);
        beam.setColorAt(0.0, QColor(255, 250, 0, alpha));
        beam.setColorAt(0.5, QColor(255, 170, 0, alpha * 3 / 4));
        beam.setColorAt(1.0, QColor(255, 80, 0, 0));
        p.save();
        p.translate(kNameCentre);
        p.scale(1.0, height / (2 * halfWidth));
        p.translate(-kNameCentre);
        p.setPen(Qt::NoPen);
        p.setBrush(beam);
        p.drawEllipse(kNameCentre, halfWidth, halfWidth);
        p.restore();
    }
    p.restore();
}

void IntroArt::drawName(QPainter& p, int n) const
{
    const qreal reveal = easeInOut(phase(n, 6, 16));
    if (reveal <= 0) {
        return;
    }
    // The glow flares as the name appears and settles to a steady halo.
    const qreal flare = n < 18 ? 1.3 * phase(n, 6, 12) : 1.3 - 0.7 * phase(n, 18, 14);
    p.save();
    p.setOpacity(clamp01(flare));
    p.drawImage(0, 0, m_nameGlow);
    // Opacity stops at 1, so any strength above 1 is added as a second, partial pass of the glow.
    if (flare > 1.0) {
        p.setOpacity(flare - 1.0);
        p.drawImage(0, 0, m_nameGlow);
    }
    p.restore();
    const qreal half = reveal * 110;
    p.save();
    // The name shows through a horizontal band that opens from its centre line, up to 110 px each
    // way at full reveal. It is fully opaque once reveal reaches about 0.71.
    p.setClipRect(QRectF(0, kNameCentre.y() - half, SkinLayout::kIntroSize.width(), 2 * half));
    p.setOpacity(clamp01(reveal * 1.4));
    p.drawImage(0, 0, m_nameImage);
    p.restore();
}

void IntroArt::drawEmblem(QPainter& p, int n) const
{
    // The emblem comes in over frames 16 to 32, drawn behind the name.
    const qreal k = easeOut(phase(n, 16, 16));
    if (k <= 0) {
        return;
    }
    p.save();
    p.translate(kEmblemCentre);
    // The emblem grows from 75 % to full size while turning from −40° to upright. The last
    // translate puts its box's own centre on kEmblemCentre.
    p.rotate((1 - k) * -40);
    p.scale(0.75 + 0.25 * k, 0.75 + 0.25 * k);
    p.translate(-kEmblemBox.width() / 2.0, -kEmblemBox.height() / 2.0);
    p.setOpacity(k * 0.7);
    p.drawImage(0, 0, m_emblemGlow);
    p.setOpacity(k);
    p.drawImage(0, 0, m_emblemImage);
    p.restore();
}

void IntroArt::drawRules(QPainter& p, int n) const
{
    const qreal k = easeOut(phase(n, 20, 14));
    if (k <= 0) {
        return;
    }
    const QRectF ink = m_name.boundingRect();
    // The rules sit 34 px below the letters' lowest point and grow outward from 30 px either side
    // of centre, reaching 250 px each at full progress.
    const qreal y = ink.bottom() + 34;
    const qreal reach = 250 * k;
    p.save();
    for (int side : {-1, 1}) {
        const QPointF from(kNameCentre.x() + side * 30, y);
        const QPointF to(kNameCentre.x() + side * (30 + reach), y);
        QLinearGradient g(from, to);
        g.setColorAt(0.0, QColor(255, 220, 0, 255));
        g.setColorAt(1.0, QColor(200, 90, 0, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRect(QRectF(std::min(from.x(), to.x()), y - 1.5, std::abs(to.x() - from.x()), 3));
    }
    // Opacity is set only after the bars are drawn, so just the diamond fades in; the bars grow at
    // full opacity.
    p.setOpacity(k);
    QPainterPath diamond;
    diamond.moveTo(kNameCentre.x(), y - 10);
    diamond.lineTo(kNameCentre.x() + 14, y);
    diamond.lineTo(kNameCentre.x(), y + 10);
    diamond.lineTo(kNameCentre.x() - 14, y);
    diamond.closeSubpath();
    Metal::fillRaised(p, diamond, Metal::Tone::Ember, 1.0);
    p.restore();
}

qreal IntroArt::shineX(int n) const
{
    const QRectF ink = m_name.boundingRect();
    // Sweeps from 120 px left of the ink to 120 px right of it, easing in and out over the shine
    // frames, so flare and sheen share one position.
    return ink.left() - 120 + (ink.width() + 240) * easeInOut(phase(n, kShineStart, kShineFrames));
}

void IntroArt::drawFlare(QPainter& p, int n) const
{
    // A soft light travelling behind the letters with the sheen.
    if (n < kShineStart || n > kShineStart + kShineFrames) {
        return;
    }
    const QPointF at(shineX(n), kNameCentre.y());
    // A sine arc: zero at both ends of the window and full strength halfway through.
    const qreal strength = std::sin(phase(n, kShineStart, kShineFrames) * M_PI);
    QRadialGradient flare(at, 150);
    flare.setColorAt(0.0, QColor(255, 200, 0, static_cast<int>(150 * strength)));
    flare.setColorAt(0.5, QColor(255, 120, 0, static_cast<int>(60 * strength)));
    flare.setColorAt(1.0, QColor(255, 80, 0, 0));
    p.save();
    p.translate(at);
    p.scale(1.0, 0.55);
    p.translate(-at);
    p.setPen(Qt::NoPen);
    p.setBrush(flare);
    p.drawEllipse(at, 150, 150);
    p.restore();
}

void IntroArt::drawShine(QPainter& p, int n) const
{
    if (n < kShineStart || n > kShineStart + kShineFrames) {
        return;
    }
    const QRectF ink = m_name.boundingRect();
    const qreal x = shineX(n);
    QLinearGradient band(QPointF(x - 70, 0), QPointF(x + 70, 0));
    band.setColorAt(0.0, QColor(255, 255, 0, 0));
    band.setColorAt(0.4, QColor(255, 236, 0, 210));
    band.setColorAt(0.5, QColor(255, 255, 0, 255));
    band.setColorAt(0.6, QColor(255, 236, 0, 210));
    band.setColorAt(1.0, QColor(255, 255, 0, 0));
    p.save();
    // Clipping to the letter outline means the band lights only the name.
    p.setClipPath(m_name);
    // Slanted, like light sliding across cut metal.
    p.translate(x, kNameCentre.y());
    p.shear(-0.35, 0);
    p.translate(-x, -kNameCentre.y());
    p.fillRect(QRectF(x - 70, ink.top() - 20, 140, ink.height() + 40), band);
    p.restore();
}

void IntroArt::drawSparks(QPainter& p, int n) const
{
    p.save();
    p.setPen(Qt::NoPen);
    for (const Spark& s : m_sparks) {
        // A spark lives from its birth frame for life frames, and u is its progress through them;
        // frames outside that span skip it.
        const qreal u = static_cast<qreal>(n - s.born) / s.life;
        if (u < 0 || u > 1) {
            continue;
        }
        const QPointF at = s.from + (s.to - s.from) * easeOut(u);
        const qreal bright = std::sin(u * M_PI);
        // A short trail behind the spark shows where it is flying.
        const QPointF behind = s.from + (s.to - s.from) * easeOut(std::max(0.0, u - 0.05));
        QLinearGradient trail(behind, at);
        trail.setColorAt(0.0, QColor(255, 90, 0, 0));
        trail.setColorAt(1.0, QColor(255, 200, 0, static_cast<int>(140 * bright)));
        p.setPen(QPen(QBrush(trail), s.size * 0.9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(behind, at);
        p.setPen(Qt::NoPen);
        QRadialGradient dot(at, s.size * 4);
        dot.setColorAt(0.0, QColor(255, 250, 0, static_cast<int>(255 * bright)));
        dot.setColorAt(0.12, QColor(255, 210, 0, static_cast<int>(230 * bright)));
        dot.setColorAt(0.3, QColor(255, 140, 0, static_cast<int>(90 * bright)));
        dot.setColorAt(1.0, QColor(255, 60, 0, 0));
        p.setBrush(dot);
        p.drawEllipse(at, s.size * 4, s.size * 4);
    }
    p.restore();
}

QImage IntroArt::toBlueAlpha(const QImage& frame)
{
    // Converting to unpremultiplied ARGB first gives the real colour, not colour already scaled
    // down by alpha.
    const QImage source = frame.convertToFormat(QImage::Format_ARGB32);
    QImage stored(source.size(), QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(stored.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            // Where the frame is nearly transparent its colour fades to black with the opacity, so
            // the colour has no edge there for JPEG's ringing to spill into the blue channel.
            const int a = qAlpha(in[x]);
            const int fade = std::min(a, kFadeBelow);
            out[x] = qRgb(qRed(in[x]) * fade / kFadeBelow, qGreen(in[x]) * fade / kFadeBelow, a);
        }
    }
    return stored;
}

QImage IntroArt::fromBlueAlpha(const QImage& stored)
{
    QImage image = stored.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Opacity is read back from blue, and blue itself becomes zero, so the restored pixels
            // carry only red and green.
            line[x] = qRgba(qRed(line[x]), qGreen(line[x]), 0, qBlue(line[x]));
        }
    }
    return image;
}

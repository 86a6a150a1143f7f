/*
 * Builds one review PNG of the generated art by reading the written files back from the art
 * directory. write lays the sheet out from top to bottom. It passes a running y coordinate into
 * each draw section, and each section returns the bottom edge it used so the next one starts below
 * it. load decodes intro frames from their blue-alpha storage and reads every other id as is, so
 * the sheet shows what the files hold once read back. composedSkin stacks skin, page placeholder,
 * buttons, bars and status texts in that order, so later layers cover earlier ones.
 */
#include "ContactSheet.h"

#include <QDir>
#include <QPainter>

#include "ArtCatalogue.h"
#include "IconArt.h"
#include "IntroArt.h"
#include "Lettering.h"
#include "launcher/core/SkinLayout.h"

namespace {

// Gap in pixels around the sheet and between sections.
constexpr int kMargin = 24;
// Height kept above each image for its caption; drawCaption puts the baseline 17 px below its
// point, inside this band.
constexpr int kCaption = 26;
const QColor kSheetBackground(52, 54, 58);

} // namespace

ContactSheet::ContactSheet(const QString& artDir) : m_dir(artDir) {}

QImage ContactSheet::loadFile(const QString& name) const
{
    QImage image(QDir(m_dir).filePath(name));
    // Every image the sheet draws passes through here or through load, so all arrive in the same
    // premultiplied format.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage ContactSheet::load(int id) const
{
    // Only intro frame ids take this path: fileName's second argument picks their stored name, and
    // fromBlueAlpha turns the blue channel back into opacity before drawing.
    if (id >= SkinLayout::kFirstIntroId && id < SkinLayout::kFirstIntroId + SkinLayout::kIntroFrames) {
        return IntroArt::fromBlueAlpha(QImage(QDir(m_dir).filePath(ArtCatalogue::fileName(id, true))))
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    return loadFile(ArtCatalogue::fileName(id, false));
}

void ContactSheet::drawChecker(QPainter& p, const QRect& area) const
{
    const int cell = 12;
    p.save();
    // The clip stops the last partial cells, which are still drawn a full 12 px, from spilling
    // past the area's right and bottom edges.
    p.setClipRect(area);
    for (int y = area.top(); y <= area.bottom(); y += cell) {
        for (int x = area.left(); x <= area.right(); x += cell) {
            // The colour follows the parity of the cell's column plus row, counted from the area's
            // corner. With area.left() = 24, the cell at x = 36 is column 1, so in row 0 it is odd
            // and darker.
            const bool odd = ((x - area.left()) / cell + (y - area.top()) / cell) % 2;
            p.fillRect(QRect(x, y, cell, cell), odd ? QColor(150, 150, 150) : QColor(205, 205, 205));
        }
    }
    p.restore();
}

void ContactSheet::drawCaption(QPainter& p, QPoint at, const QString& text) const
{
    p.save();
    p.setPen(QColor(230, 230, 230));
    p.setFont(Lettering::font(Lettering::bodyFamily(), 15));
    p.drawText(at + QPoint(0, 17), text);
    p.restore();
}

void ContactSheet::drawStatusTexts(QPainter& p) const
{
    using namespace SkinLayout;
    // The window's text: opaque yellow, 8 pt rows and a 10 pt version row (96 dpi).
    p.save();
    p.setPen(QColor(255, 255, 0));
    const QFont small = Lettering::font(Lettering::bodyFamily(), 11);
    const QFont large = Lettering::font(Lettering::bodyFamily(), 13);
    auto row = [&p](const QFont& font, QPoint at, const QString& text) {
        p.setFont(font);
        // Each row is laid into a 2000 × 40 box aligned top-left, so the text's top, not its
        // baseline, sits at the layout point resolved on the skin size.
        p.drawText(QRect(at, QSize(2000, 40)), Qt::AlignLeft | Qt::AlignTop, text);
    };
    row(small, kCountRow.On(kSkinSize), QStringLiteral("12/48"));
    row(small, kStatusRow.On(kSkinSize), QStringLiteral("42% 验证文件:Data/Map/Orvanna_Highlands_03.pak"));
    row(large, kVersionRow.On(kSkinSize), QStringLiteral("版本: 1.0.0"));
    p.restore();
}

QImage ContactSheet::composedSkin(bool enterEnabled, bool hoverSettings) const
{
    using namespace SkinLayout;
    QImage image(kSkinSize, QImage::Format_ARGB32_Premultiplied);
    // The canvas starts transparent, so wherever the skin image is transparent the result stays
    // transparent too.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.drawImage(0, 0, load(kSkinId));
    // The page window stands over its rectangle.
    p.fillRect(kPageRect, QColor(236, 228, 212));
    p.setPen(QColor(120, 100, 80));
    p.setFont(Lettering::font(Lettering::bodyFamily(), 16));
    p.drawText(kPageRect, Qt::AlignCenter, QStringLiteral("网页 521 × 292"));
    for (const ButtonLayout& b : kButtons) {
        const QLatin1String name(b.name);
        // Top-up is never enabled; enter game only once the game is ready.
        int id = b.normal;
        if (name == QLatin1String("topup") || (name == QLatin1String("enter") && !enterEnabled)) {
            id = b.disabled;
        } else if (name == QLatin1String("settings") && hoverSettings) {
            id = b.hover;
        }
        // Each button draws the image of its chosen state at its layout place, over the skin.
        p.drawImage(b.place.On(kSkinSize), load(id));
    }
    // Bars reveal the leftmost columns of their images.
    const QImage upper = load(kUpperBarId);
    const QImage lower = load(kLowerBarId);
    // Only the leftmost share of the image's columns is used as the source, cut to whole pixels. A
    // 300 px wide upper bar gives 186 columns at 62 %.
    p.drawImage(kUpperBar.On(kSkinSize), upper,
                QRect(0, 0, static_cast<int>(upper.width() * 0.62), upper.height()));
    p.drawImage(kLowerBar.On(kSkinSize), lower,
                QRect(0, 0, static_cast<int>(lower.width() * 0.42), lower.height()));
    // Texts are drawn last so they sit over the bars.
    drawStatusTexts(p);
    return image;
}

// Each button takes one row of four cells, one per state in the order of stateNames. Rows flow
// left to right and wrap once four more cells would reach past 1000 px from the start. Returns the
// lowest bottom edge of any row.
int ContactSheet::drawButtons(QPainter& p, QPoint at) const
{
    static const char* const stateNames[] = {"normal", "hover", "pressed", "disabled"};
    int y = at.y();
    int x = at.x();
    int columnBottom = y;
    for (const SkinLayout::ButtonLayout& b : SkinLayout::kButtons) {
        const int ids[] = {b.normal, b.hover, b.pressed, b.disabled};
        // Small buttons are also shown three times enlarged, so their detail can be judged.
        const int zoom = b.size.width() < 60 ? 3 : 1;
        const int cellW = b.size.width() * zoom + 16;
        const int cellH = b.size.height() * zoom + kCaption + 12;
        // For example, a 40 px wide button is zoomed to 120 px, giving 136 px cells and 544 px for
        // its four. If x is already 500 px past the start, the row wraps to columnBottom.
        if (x + 4 * cellW > at.x() + 1000) {
            x = at.x();
            y = columnBottom;
        }
        for (int s = 0; s < 4; ++s) {
            const QRect area(x + s * cellW, y + kCaption, b.size.width() * zoom, b.size.height() * zoom);
            drawChecker(p, area);
            p.save();
            // Enlarged faces are scaled without smoothing, so each source pixel stays a sharp
            // block.
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.drawImage(area, load(ids[s]));
            p.restore();
            drawCaption(p, {x + s * cellW, y},
                        QStringLiteral("%1 %2").arg(ids[s]).arg(QLatin1String(stateNames[s])));
        }
        x += 4 * cellW + 24;
        // columnBottom keeps the deepest reach so far, so a wrapped row starts below every earlier
        // row, not just below the last one.
        columnBottom = std::max(columnBottom, y + cellH);
    }
    return columnBottom;
}

// Each bar is shown at its own size over a checker padded 4 px on each side, and beside that
// stretched to four times its height, starting 9 px higher. The step to the next bar is a fixed
// kCaption + 36 px, whatever the bar's height.
int ContactSheet::drawBars(QPainter& p, QPoint at) const
{
    using namespace SkinLayout;
    int y = at.y();
    for (int id : {kUpperBarId, kLowerBarId}) {
        drawCaption(
            p, {at.x(), y},
            QStringLiteral("%1 (%2 × %3, and 4× tall)").arg(id).arg(kBarSize.width()).arg(kBarSize.height()));
        const QImage bar = load(id);
        const QRect plain(at.x(), y + kCaption, bar.width(), bar.height());
        drawChecker(p, plain.adjusted(-4, -4, 4, 4));
        p.drawImage(plain.topLeft(), bar);
        const QRect tall(at.x() + bar.width() + 30, y + kCaption - 9, bar.width(), bar.height() * 4);
        p.drawImage(tall, bar);
        y += kCaption + 36;
    }
    return y;
}

int ContactSheet::drawIntro(QPainter& p, QPoint at) const
{
    using namespace SkinLayout;
    const QSize thumb = kIntroSize / 3;
    int x = at.x();
    int y = at.y();
    // Shows every eighth frame at a third of full size, wrapping to a new row once a thumbnail
    // would pass 2100 px from the start.
    for (int n = 0; n < kIntroFrames; n += 8) {
        if (x + thumb.width() > at.x() + 2100) {
            x = at.x();
            y += thumb.height() + kCaption + 12;
        }
        const QRect area(QPoint(x, y + kCaption), thumb);
        drawChecker(p, area);
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(area, load(kFirstIntroId + n));
        p.restore();
        drawCaption(p, {x, y},
                    QStringLiteral("%1: intro frame %2 (alpha = blue)").arg(kFirstIntroId + n).arg(n));
        x += thumb.width() + 16;
    }
    // The last frame over a light and a dark desktop, full size of its middle part.
    const int last = kFirstIntroId + kIntroFrames - 1;
    const QImage frame = load(last);
    // Crop of the frame's middle, drawn at full size without scaling.
    const QRect middle(240, 180, 800, 380);
    // The loop moves y only when it wraps, so this step clears the last row of thumbnails.
    y += thumb.height() + kCaption + 12;
    for (int i = 0; i < 2; ++i) {
        const QRect area(at.x() + i * (middle.width() + 16), y + kCaption, middle.width(), middle.height());
        // The first copy goes over a light fill and the second over a dark one, so both dark and
        // bright edges of the transparency can be judged.
        p.fillRect(area, i == 0 ? QColor(232, 236, 242) : QColor(28, 44, 72));
        p.drawImage(area.topLeft(), frame, middle);
        drawCaption(
            p, {area.left(), y},
            QStringLiteral("%1 (last frame) over a %2 desktop").arg(last).arg(i == 0 ? "light" : "dark"));
    }
    return y + kCaption + middle.height() + 12;
}

int ContactSheet::drawIcons(QPainter& p, QPoint at) const
{
    int x = at.x();
    drawCaption(p, at, QStringLiteral("128: icon sizes"));
    // Icons are drawn at their natural size, side by side.
    for (int size : IconArt::sizes()) {
        const QRect area(x, at.y() + kCaption, size, size);
        drawChecker(p, area);
        p.drawImage(area.topLeft(), loadFile(QStringLiteral("icon-%1.png").arg(size)));
        x += size + 16;
    }
    // The height assumes the largest icon is 256 px, so every size fits in this one band.
    return at.y() + kCaption + 256 + 12;
}

bool ContactSheet::write(const QString& file, QString* error)
{
    using namespace SkinLayout;
    // Room for two skins side by side with margins left, between and right.
    const int width = 2 * kSkinSize.width() + 3 * kMargin;
    // Tall enough for every section; cropped to what was drawn.
    QImage sheet(width, 4000, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(kSheetBackground);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);

    int y = kMargin;
    drawCaption(p, {kMargin, y},
                QStringLiteral("Composed window: buttons, bars at 62 % and 42 %, sample texts"));
    drawCaption(p, {2 * kMargin + kSkinSize.width(), y},
                QStringLiteral("%1: skin alone (1013 × 708)").arg(kSkinId));
    y += kCaption;
    const QRect left(QPoint(kMargin, y), kSkinSize);
    const QRect right(QPoint(2 * kMargin + kSkinSize.width(), y), kSkinSize);
    drawChecker(p, left);
    drawChecker(p, right);
    // The left copy shows the starting state, with enter game disabled and nothing hovered. The
    // right copy shows the bare skin file.
    p.drawImage(left.topLeft(), composedSkin(false, false));
    p.drawImage(right.topLeft(), load(kSkinId));
    y += kSkinSize.height() + kMargin;

    drawCaption(p, {kMargin, y}, QStringLiteral("Enter game enabled, settings hovered"));
    y += kCaption;
    const QRect enabled(QPoint(kMargin, y), kSkinSize);
    drawChecker(p, enabled);
    p.drawImage(enabled.topLeft(), composedSkin(true, true));
    // The button grid sits beside the second composed skin, so the next section starts below
    // whichever of the two reaches lower.
    const int buttonsBottom = drawButtons(p, {2 * kMargin + kSkinSize.width(), y});
    y += kSkinSize.height() + kMargin;
    y = std::max(y, buttonsBottom + kMargin);

    y = drawBars(p, {kMargin, y}) + kMargin;
    y = drawIntro(p, {kMargin, y}) + kMargin;
    y = drawIcons(p, {kMargin, y}) + kMargin;
    p.end();

    // Drops the unused part of the 4000 px canvas below the last section.
    const QImage cropped = sheet.copy(0, 0, width, y);
    if (!cropped.save(file, "PNG")) {
        *error = QStringLiteral("cannot write %1").arg(file);
        return false;
    }
    return true;
}

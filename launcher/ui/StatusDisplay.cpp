#include "StatusDisplay.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "launcher/core/SkinLayout.h"

namespace {

const QColor kTextColour(255, 255, 0, 255);

// Whole pixels, as the system sizes text (8 points at 96 dots per inch are 11 pixels), and no
// antialiasing: the Song and Ming faces carry hand-made bitmaps at these sizes, drawn solid in
// the full text colour, where antialiased outlines of such thin strokes stay a dim yellow.
QFont SongFont(int points)
{
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize((points * StatusDisplay::kDotsPerInch + 36) / 72);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

} // namespace

void StatusDisplay::InstallFontSubstitutes()
{
    const QStringList song{QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                           QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL SungtiL GB"),
                           QStringLiteral("Noto Serif CJK SC")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), song);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), song.mid(1));
}

StatusDisplay::StatusDisplay() : m_smallFont(SongFont(8)), m_largeFont(SongFont(10)) {}

void StatusDisplay::SetBars(QImage upper, QImage lower)
{
    m_upperBar = std::move(upper);
    m_lowerBar = std::move(lower);
}

void StatusDisplay::DrawBar(QPainter& painter, const QImage& bar, float fraction, QPoint at) const
{
    if (bar.isNull())
        return;
    // Reveals the leftmost columns, never scales; a fraction outside 0..1 cannot reach
    // outside the image.
    const double columns = std::trunc(static_cast<double>(bar.width()) * static_cast<double>(fraction));
    const int k = static_cast<int>(std::clamp(columns, 0.0, static_cast<double>(bar.width())));
    if (k == 0)
        return;
    painter.drawImage(QRect(at.x(), at.y(), k, bar.height()), bar, QRect(0, 0, k, bar.height()));
}

void StatusDisplay::Draw(QPainter& painter, const StatusSnapshot& status, QSize skin) const
{
    DrawBar(painter, m_upperBar, status.overallProgress, SkinLayout::kUpperBar.On(skin));
    DrawBar(painter, m_lowerBar, status.fileProgress, SkinLayout::kLowerBar.On(skin));

    painter.setPen(kTextColour);
    const auto row = [&](const QFont& font, const SkinLayout::SkinPoint& place, const QString& text) {
        painter.setFont(font);
        painter.drawText(QRectF(place.On(skin), QSizeF(0, 0)),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
    };
    row(m_smallFont, SkinLayout::kCountRow, status.texts[1]);
    row(m_smallFont, SkinLayout::kStatusRow, status.texts[2] + status.texts[0]);
    row(m_largeFont, SkinLayout::kVersionRow, QStringLiteral("版本: ") + status.version);
}

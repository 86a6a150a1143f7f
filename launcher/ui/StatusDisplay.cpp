#include "StatusDisplay.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kBarLeft = 313;
constexpr qreal kTextLeft = 310.0;
const QColor kTextColour(255, 255, 0, 255);

QFont SongFont(qreal points)
{
    QFont font(QStringLiteral("宋体"));
    font.setPointSizeF(points);
    font.setStyleStrategy(QFont::PreferAntialias);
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

StatusDisplay::StatusDisplay() : m_smallFont(SongFont(8.0)), m_largeFont(SongFont(10.0)) {}

void StatusDisplay::SetBars(QImage upper, QImage lower)
{
    m_upperBar = std::move(upper);
    m_lowerBar = std::move(lower);
}

void StatusDisplay::DrawBar(QPainter& painter, const QImage& bar, float fraction, int top) const
{
    if (bar.isNull())
        return;
    // Reveals the leftmost columns, never scales; a fraction outside 0..1 cannot reach
    // outside the image.
    const double columns = std::trunc(static_cast<double>(bar.width()) * static_cast<double>(fraction));
    const int k = static_cast<int>(std::clamp(columns, 0.0, static_cast<double>(bar.width())));
    if (k == 0)
        return;
    painter.drawImage(QRect(kBarLeft, top, k, bar.height()), bar, QRect(0, 0, k, bar.height()));
}

void StatusDisplay::Draw(QPainter& painter, const StatusSnapshot& status, int skinHeight) const
{
    const int upperTop = skinHeight - 136;
    DrawBar(painter, m_upperBar, status.overallProgress, upperTop);
    DrawBar(painter, m_lowerBar, status.fileProgress, upperTop + 6 + 15);

    painter.setPen(kTextColour);
    const auto row = [&](const QFont& font, int top, const QString& text) {
        painter.setFont(font);
        painter.drawText(QRectF(kTextLeft, top, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
    };
    row(m_smallFont, skinHeight - 128, status.texts[1]);
    row(m_smallFont, skinHeight - 106, status.texts[2] + status.texts[0]);
    row(m_largeFont, skinHeight - 160, QStringLiteral("版本: ") + status.version);
}

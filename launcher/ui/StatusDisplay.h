#pragma once

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <array>

class QPainter;

// The status model as one composition reads it.
struct StatusSnapshot
{
    std::array<QString, 3> texts; // status line, count line, percent line
    float overallProgress = 0.0f;
    float fileProgress = 0.0f;
    QString version;
};

// Draws the two progress bars and the three text rows at the bottom of the skin.
class StatusDisplay
{
public:
    // The skin's text face is "宋体"; where it is not installed, a Song/Ming face stands in.
    static void InstallFontSubstitutes();

    StatusDisplay();
    void SetBars(QImage upper, QImage lower);
    // Bars first, then the count, status and version rows, in opaque yellow.
    void Draw(QPainter& painter, const StatusSnapshot& status, QSize skin) const;

    // Pixels of the image drawn: one point is 1/72 inch at 96 dots per inch.
    static constexpr int kDotsPerInch = 96;
    static constexpr int kDotsPerMetre = 3780;

private:
    void DrawBar(QPainter& painter, const QImage& bar, float fraction, QPoint at) const;

    QImage m_upperBar;
    QImage m_lowerBar;
    QFont m_smallFont; // count and status rows
    QFont m_largeFont; // version row
};

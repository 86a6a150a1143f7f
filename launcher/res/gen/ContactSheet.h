#pragma once

#include <QImage>
#include <QString>

class QPainter;

// One picture of the whole art set, read back from the written files: the skin as the player
// sees it (buttons, partly filled bars and sample status texts in their places), the bare skin,
// every button in its four states, the bars, every eighth intro frame as the launcher shows it,
// and the icon sizes; all on a checkered background so transparency shows.
class ContactSheet
{
public:
    explicit ContactSheet(const QString& artDir);
    bool write(const QString& file, QString* error);
    // The skin with buttons, bars and texts, as the composed window would show it.
    QImage composedSkin(bool enterEnabled, bool hoverSettings) const;

private:
    QImage load(int id) const;
    QImage loadFile(const QString& name) const;
    void drawChecker(QPainter& p, const QRect& area) const;
    void drawCaption(QPainter& p, QPoint at, const QString& text) const;
    int drawButtons(QPainter& p, QPoint at) const;
    int drawBars(QPainter& p, QPoint at) const;
    int drawIntro(QPainter& p, QPoint at) const;
    int drawIcons(QPainter& p, QPoint at) const;
    void drawStatusTexts(QPainter& p) const;

    QString m_dir;
};

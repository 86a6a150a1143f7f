#pragma once

#include <QImage>
#include <QPainterPath>
#include <QVector>

class QPainter;

// The intro: the game's name forged out of a line of light. Drawn in red and green only, because
// the stored frames carry the opacity in their blue channel.
class IntroArt
{
public:
    IntroArt();
    // Frame n (0..43) as a premultiplied ARGB image with blue 0 everywhere.
    QImage frame(int n) const;
    // The stored form: colour in red and green, opacity in blue.
    static QImage toBlueAlpha(const QImage& frame);
    // What the launcher makes of a stored frame: alpha = blue, then blue = 0.
    static QImage fromBlueAlpha(const QImage& stored);

private:
    struct Spark
    {
        QPointF from;
        QPointF to;
        qreal size;
        int born;
        int life;
    };

    void drawLightLine(QPainter& p, int n) const;
    void drawName(QPainter& p, int n) const;
    void drawEmblem(QPainter& p, int n) const;
    void drawRules(QPainter& p, int n) const;
    void drawFlare(QPainter& p, int n) const;
    void drawShine(QPainter& p, int n) const;
    qreal shineX(int n) const; // where the sheen crosses the name in frame n
    void drawSparks(QPainter& p, int n) const;

    QPainterPath m_name;
    QImage m_nameImage;   // the name as metal, rendered once
    QImage m_nameGlow;    // its blurred halo
    QImage m_emblemImage; // the emblem above the name
    QImage m_emblemGlow;
    QVector<Spark> m_sparks;
};

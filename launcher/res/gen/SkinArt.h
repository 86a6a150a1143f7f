#pragma once

#include <QImage>
#include <QPainterPath>

class QPainter;

// The window's frame: a dark stone body, symmetric about the page's centre line, with a crest
// carrying the game's name, pointed wings, gilded mouldings around the page, the button column,
// the status panel with its bar troughs, and sockets for the two round buttons.
class SkinArt
{
public:
    static QImage draw();
    // The body's outline; everything outside it is transparent apart from the soft shadow.
    static QPainterPath silhouette();

private:
    static QPainterPath slab();
    static QPainterPath crest();
    static QPainterPath wings();
    static QPainterPath finials();
    static QPainterPath pendant();
    static QPainterPath sockets();

    static void drawShadow(QPainter& p, const QPainterPath& body);
    static void drawBody(QPainter& p, const QPainterPath& body);
    static void drawRim(QPainter& p, const QPainterPath& body);
    static void drawWings(QPainter& p);
    static void drawCrest(QPainter& p);
    static void drawLogo(QPainter& p);
    static void drawPageFrame(QPainter& p);
    static void drawSidePanels(QPainter& p);
    static void drawStatusPanel(QPainter& p);
    static void drawSockets(QPainter& p);
    static void drawStuds(QPainter& p);
    static void drawLattice(QPainter& p, const QPainterPath& area);
    // A recessed panel: darker fill, inner shadow, thin gilded edge.
    static void drawRecess(QPainter& p, const QPainterPath& area, const QColor& fill, qreal edge);
};

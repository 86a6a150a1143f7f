#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <array>
#include <functional>

#include "SkinImage.h"

class ButtonRegistry;
class QPainter;

// A button drawn into the window image: one image per state, a rectangular or round hot
// area, and a command run by the first mouse move after a press.
class CImageButton
{
public:
    enum State
    {
        Normal = 0,
        Hover = 1,
        Pressed = 2,
        Disabled = 3
    };
    enum Shape
    {
        Rectangle = 0,
        Circle = 1
    };
    using Command = std::function<void(CImageButton&)>;

    // Appends itself to `registry`, which must outlive the button.
    explicit CImageButton(ButtonRegistry& registry);

    void SetImages(int normal, int hover, int pressed, int disabled,
                   const QString& root = skin::DefaultImageRoot());
    // Direct form of SetImages for images already decoded (null = absent).
    void SetImageSet(const std::array<QImage, 4>& images);
    // Sizes the button from its first present image among normal, hover and pressed; with
    // none present it changes nothing.
    void SetPlace(int shape, int x, int y, bool keepPressed = false);
    void SetHandler(Command command) { m_command = std::move(command); }
    void SetState(int state) { m_state = state; }

    bool HitTest(QPoint point) const;
    // Both return true when the state changed.
    bool OnMouseMove(QPoint point);
    bool OnLButtonDown(QPoint point);
    void Draw(QPainter& painter) const;

    int State() const { return m_state; }
    bool ClickPending() const { return m_clickPending; }
    QPoint Position() const { return {m_x, m_y}; }
    QPoint Centre() const { return {m_centreX, m_centreY}; }
    int Width() const { return m_w; }
    int Height() const { return m_h; }

private:
    int m_state = Normal;
    std::array<QImage, 4> m_images; // indexed by State
    int m_x = 0;
    int m_y = 0;
    int m_centreX = 0;
    int m_centreY = 0;
    int m_w = 0;
    int m_h = 0;
    int m_shape = Rectangle;
    bool m_keepPressed = false;
    bool m_clickPending = false;
    Command m_command;
};

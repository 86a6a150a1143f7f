#pragma once

#include <QPoint>
#include <vector>

class CImageButton;
class QPainter;

// The window's buttons in registration order: the order they are drawn and fed the mouse.
class ButtonRegistry
{
public:
    void Add(CImageButton* button) { m_buttons.push_back(button); }
    const std::vector<CImageButton*>& Buttons() const { return m_buttons; }

    // Every button sees every move; a pending click runs its command here.
    void OnMouseMove(QPoint point);
    // True when any button changed state, so the window should show it before a drag starts.
    bool OnLButtonDown(QPoint point);
    void Draw(QPainter& painter) const;

private:
    std::vector<CImageButton*> m_buttons;
};

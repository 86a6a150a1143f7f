/*
 * Passes each mouse event and each draw call to the registered buttons in the order they were
 * added.
 */
#include "ButtonRegistry.h"

#include "CImageButton.h"

void ButtonRegistry::OnMouseMove(QPoint point)
{
    for (CImageButton* button : m_buttons)
        button->OnMouseMove(point);
}

bool ButtonRegistry::OnLButtonDown(QPoint point)
{
    bool changed = false;
    // The call comes before the `||`, so every button sees the press even after another has
    // changed.
    for (CImageButton* button : m_buttons)
        changed = button->OnLButtonDown(point) || changed;
    return changed;
}

void ButtonRegistry::Draw(QPainter& painter) const
{
    for (const CImageButton* button : m_buttons)
        button->Draw(painter);
}

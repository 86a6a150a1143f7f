/*
 * Builds one image button per entry of the layout's button table, each registered with the shared
 * registry. SetUp then gives every button its images, place, hot area, click command and starting
 * state. At finds a button by its position in that table.
 */
#include "LauncherButtons.h"

LauncherButtons::LauncherButtons()
{
    for (size_t i = 0; i < SkinLayout::kButtons.size(); ++i)
        m_buttons.push_back(std::make_unique<CImageButton>(m_registry));
}

void LauncherButtons::SetUp(QSize skin, const Command& command, const QString& root)
{
    for (size_t i = 0; i < SkinLayout::kButtons.size(); ++i) {
        const SkinLayout::ButtonLayout& layout = SkinLayout::kButtons[i];
        CImageButton& button = *m_buttons[i];
        button.SetImages(layout.normal, layout.hover, layout.pressed, layout.disabled, root);
        const QPoint place = layout.place.On(skin);
        // Medallion buttons react inside a circle; every other shape reacts inside its rectangle.
        const int hotArea = layout.shape == SkinLayout::ButtonShape::Medallion ? CImageButton::Circle
                                                                               : CImageButton::Rectangle;
        button.SetPlace(hotArea, place.x(), place.y());
        if (command) {
            // The table index is cast back to the button enum, so the command gets the enum value
            // whose number is the button's position.
            const auto which = static_cast<SkinLayout::Button>(i);
            button.SetHandler([command, which](CImageButton&) { command(which); });
        }
        if (layout.startsDisabled)
            button.SetState(CImageButton::Disabled);
    }
}

CImageButton& LauncherButtons::At(SkinLayout::Button which)
{
    // at() throws std::out_of_range for a value past the table instead of reading beyond it.
    return *m_buttons.at(static_cast<size_t>(which));
}

const CImageButton& LauncherButtons::At(SkinLayout::Button which) const
{
    return *m_buttons.at(static_cast<size_t>(which));
}

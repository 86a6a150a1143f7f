#pragma once

#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "ButtonRegistry.h"
#include "CImageButton.h"
#include "SkinImage.h"
#include "launcher/core/SkinLayout.h"

// The launcher's seven buttons, made from the layout's table in its order, which is the order
// of registration, drawing and mouse handling.
class LauncherButtons
{
public:
    // Run by a button's click with the button's place in the table.
    using Command = std::function<void(SkinLayout::Button)>;

    LauncherButtons();

    // Loads the images and places the buttons for a skin of size `skin`; the buttons the layout
    // marks start disabled. An empty command leaves the buttons without one.
    void SetUp(QSize skin, const Command& command, const QString& root = skin::DefaultImageRoot());

    CImageButton& At(SkinLayout::Button which);
    const CImageButton& At(SkinLayout::Button which) const;

    ButtonRegistry& Registry() { return m_registry; }
    const ButtonRegistry& Registry() const { return m_registry; }

private:
    ButtonRegistry m_registry; // before the buttons, which register in their constructors
    std::vector<std::unique_ptr<CImageButton>> m_buttons;
};

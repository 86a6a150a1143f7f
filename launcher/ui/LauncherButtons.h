#pragma once

#include <QSize>
#include <QString>

#include "ButtonRegistry.h"
#include "CImageButton.h"
#include "SkinImage.h"

// The launcher's seven buttons. Member order is registration order, which is the order of
// drawing and of mouse handling: enter game, register, settings, top-up, forum, minimise, close.
class LauncherButtons
{
    ButtonRegistry m_registry; // first: every button below registers in its constructor

public:
    struct Commands
    {
        CImageButton::Command enterGame;
        CImageButton::Command registerAccount;
        CImageButton::Command settings;
        CImageButton::Command forum;
        CImageButton::Command minimise;
        CImageButton::Command close;
    };

    LauncherButtons();

    // Loads the images and places the buttons for a skin of size `skin`; enter game and
    // top-up start disabled. Laid out in the order enter game, register, settings, top-up,
    // minimise, close, forum (forum last, though registered fifth).
    void SetUp(QSize skin, const Commands& commands, const QString& root = skin::DefaultImageRoot());

    ButtonRegistry& Registry() { return m_registry; }
    const ButtonRegistry& Registry() const { return m_registry; }

    CImageButton enterGame;
    CImageButton registerAccount;
    CImageButton settings;
    CImageButton topUp;
    CImageButton forum;
    CImageButton minimise;
    CImageButton close;
};

#include "LauncherButtons.h"

LauncherButtons::LauncherButtons()
    : enterGame(m_registry), registerAccount(m_registry), settings(m_registry), topUp(m_registry),
      forum(m_registry), minimise(m_registry), close(m_registry)
{
}

void LauncherButtons::SetUp(QSize skin, const Commands& commands, const QString& root)
{
    const int w = skin.width();
    const int h = skin.height();

    enterGame.SetImages(147, 148, 145, 146, root);
    enterGame.SetPlace(CImageButton::Circle, w - 280, h - 185);
    enterGame.SetHandler(commands.enterGame);
    enterGame.SetState(CImageButton::Disabled);

    registerAccount.SetImages(189, 249, 248, 250, root);
    registerAccount.SetPlace(CImageButton::Circle, 180, h - 150);
    registerAccount.SetHandler(commands.registerAccount);

    settings.SetImages(155, 154, 151, 153, root);
    settings.SetPlace(CImageButton::Rectangle, w - 225, 280);
    settings.SetHandler(commands.settings);

    topUp.SetImages(159, 158, 156, 157, root);
    topUp.SetPlace(CImageButton::Rectangle, w - 225, 350);
    topUp.SetState(CImageButton::Disabled); // never enabled: top-up has no command

    minimise.SetImages(184, 183, 181, 182, root);
    minimise.SetPlace(CImageButton::Rectangle, w - 150, 258);
    minimise.SetHandler(commands.minimise);

    close.SetImages(188, 187, 185, 186, root);
    close.SetPlace(CImageButton::Rectangle, w - 130, 240);
    close.SetHandler(commands.close);

    forum.SetImages(168, 167, 165, 166, root);
    forum.SetPlace(CImageButton::Rectangle, w - 225, 420);
    forum.SetHandler(commands.forum);
}

/*
 * Qt plugin class that exposes IWebPageFactory, so a host that loads the plugin can cast its
 * instance to that interface and ask it for web page windows.
 */
#pragma once

#include <QObject>

#include "launcher/game/IWebPageFactory.h"

// The plugin's entry: builds web page windows.
class WebPagePlugin : public QObject, public IWebPageFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IWebPageFactory_iid)
    Q_INTERFACES(IWebPageFactory)

public:
    IWebPageWindow* CreateWebPageWindow(QWidget* owner, const QString& address,
                                        std::function<bool()> modalDialogRunning,
                                        WebRequestFilter allowRequest) override;
};

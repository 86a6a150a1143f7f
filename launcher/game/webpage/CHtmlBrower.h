#pragma once

#include <QString>
#include <QWebEngineView>

#include "launcher/game/IWebPageFactory.h"

class QWebEngineLoadingInfo;

// The browser view of the web page window: an address is loaded only once navigation is on.
// A page that cannot be loaded gives way to the launcher's own page, until Retry loads it again.
class CHtmlBrower : public QWebEngineView
{
    Q_OBJECT

public:
    // Every request of the page goes through `allowRequest` (none: all are sent).
    explicit CHtmlBrower(QWidget* parent = nullptr, WebRequestFilter allowRequest = {});

    void SetUrl(const QString& address);
    // Returns the flag as it now stands.
    bool EnableNavigation(bool on);
    // Loads the address again if its last load failed.
    void Retry();

private:
    void Navigate();
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    void ShowErrorPage();

    bool m_navigate = false;
    QString m_address;
    bool m_loadFailed = false;
};

#pragma once

#include <QWebEngineUrlRequestInterceptor>

#include "launcher/game/IWebPageFactory.h"

// Hands every request of the page to the launcher's filter and blocks what it refuses.
class PageRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT

public:
    PageRequestInterceptor(WebRequestFilter allowRequest, QObject* parent);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    WebRequestFilter m_allowRequest;
};

#include "PageRequestInterceptor.h"

PageRequestInterceptor::PageRequestInterceptor(WebRequestFilter allowRequest, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), m_allowRequest(std::move(allowRequest))
{
}

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    // The origin that asks; a navigation the launcher starts itself has none, and then the page
    // being shown is the one that asks.
    QUrl requester = info.initiator();
    if (requester.isEmpty() || !requester.isValid())
        requester = info.firstPartyUrl();
    if (!m_allowRequest(requester, info.requestUrl()))
        info.block(true);
}

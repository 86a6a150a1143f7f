/*
 * Wraps a web view that loads its stored address only while navigation is on, and replaces failed
 * loads with an error page from the program's resources. SetUrl and EnableNavigation both end in
 * Navigate. OnLoadingChanged sets m_loadFailed, which Retry checks before loading the address
 * again. Loads of the error page itself and of data: URLs are ignored, so they cannot reset that
 * flag.
 */
#include "CHtmlBrower.h"

#include <QFile>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include "PageRequestInterceptor.h"

namespace {

const QString kErrorPage = QStringLiteral(":/launcher_webpage/ErrorPage.html");
const QUrl kErrorPageBase(QStringLiteral("qrc:/launcher_webpage/"));
constexpr int kAborted = -3; // net::ERR_ABORTED: the load gave way to another

} // namespace

CHtmlBrower::CHtmlBrower(QWidget* parent, WebRequestFilter allowRequest) : QWebEngineView(parent)
{
    // Chromium's own error page is English and white; the launcher shows its own instead.
    settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    if (allowRequest)
        page()->setUrlRequestInterceptor(new PageRequestInterceptor(std::move(allowRequest), this));
    connect(page(), &QWebEnginePage::loadingChanged, this, &CHtmlBrower::OnLoadingChanged);
}

void CHtmlBrower::SetUrl(const QString& address)
{
    m_address = address;
    if (m_navigate)
        Navigate();
}

bool CHtmlBrower::EnableNavigation(bool on)
{
    // Setting the flag to the value it already has neither loads nor clears the address.
    if (on == m_navigate)
        return m_navigate;
    m_navigate = on;
    // Turning navigation on loads a stored address at once. Turning it off forgets the address, so
    // switching it back on loads nothing until SetUrl is called again.
    if (on && !m_address.isEmpty())
        Navigate();
    else if (!on)
        m_address.clear();
    return m_navigate;
}

void CHtmlBrower::Retry()
{
    if (m_loadFailed && m_navigate)
        Navigate();
}

void CHtmlBrower::Navigate()
{
    if (!m_address.isEmpty())
        load(QUrl::fromUserInput(m_address));
}

void CHtmlBrower::OnLoadingChanged(const QWebEngineLoadingInfo& info)
{
    // The launcher's own page loads quietly; it never counts as the page's success or failure.
    if (info.url().scheme() == QLatin1String("data") || kErrorPageBase.isParentOf(info.url()) ||
        info.url() == kErrorPageBase)
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        m_loadFailed = false;
    } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() != kAborted) {
        m_loadFailed = true;
        qWarning("web page: %s cannot be loaded: %s (%d)", qUtf8Printable(info.url().toDisplayString()),
                 qUtf8Printable(info.errorString()), info.errorCode());
        // The error page's own load returns early above, which leaves m_loadFailed set for Retry.
        ShowErrorPage();
    }
}

void CHtmlBrower::ShowErrorPage()
{
    QFile page(kErrorPage);
    // If the resource cannot be opened, the view keeps what it showed, but the failure is still
    // recorded.
    if (page.open(QIODevice::ReadOnly))
        setHtml(QString::fromUtf8(page.readAll()), kErrorPageBase);
}

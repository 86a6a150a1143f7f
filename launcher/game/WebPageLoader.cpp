#include "launcher/game/WebPageLoader.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QWidget>

#include <unistd.h>

#include "launcher/core/LauncherConfig.h"
#include "launcher/game/IWebPageFactory.h"
#include "launcher/game/WebRequestPolicy.h"
#include "platform/AnsiText.h"

// Qt's own, exported for Qt WebEngine; no public header declares it.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

// Chromium refuses to start its sandbox as root; these machines run the launcher as root.
void AllowRunningAsRoot()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// Qt WebEngine renders through a GL context shared with the application's. Qt makes that context
// when the application starts if asked to, which loads the GL driver (about 50 MB with a software
// one) before the intro's first frame; made here, it costs nothing until the page is wanted.
bool MakeSharedGlContext()
{
    if (QOpenGLContext::globalShareContext())
        return true;
    auto* context = new QOpenGLContext(qApp); // lives as long as the application, as Qt's own would
    if (!context->create()) {
        delete context;
        return false;
    }
    qt_gl_set_global_share_context(context);
    return true;
}

// The page of `address` may send what the policy allows; what it may not is logged.
WebRequestFilter RequestFilter(const QString& address)
{
    const QUrl configured = QUrl::fromUserInput(address);
    return [configured](const QUrl& requester, const QUrl& request) {
        const auto decision = WebRequestPolicy::Decide(configured, requester, request);
        if (decision == WebRequestPolicy::Decision::Allow)
            return true;
        qWarning("web page: blocked %s asked for by %s (%s)", qUtf8Printable(request.toDisplayString()),
                 qUtf8Printable((requester.isEmpty() ? configured : requester).toDisplayString()),
                 decision == WebRequestPolicy::Decision::BlockFile ? "a local file" : "a local address");
        return false;
    };
}

} // namespace

QString WebPageLoader::DefaultPluginPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/launcher_webpage.so");
}

WebPageLoader::WebPageLoader(QString pluginPath, QObject* parent)
    : QObject(parent), m_pluginPath(std::move(pluginPath))
{
}

bool WebPageLoader::Create(QWidget* mainWindow, std::function<bool()> modalDialogRunning, QString* error)
{
    if (m_page)
        return !m_window.isNull();
    AllowRunningAsRoot();
    if (!MakeSharedGlContext()) {
        if (error)
            *error = QStringLiteral("no OpenGL context for the web page");
        return false;
    }
    QPluginLoader loader(m_pluginPath.isEmpty() ? DefaultPluginPath() : m_pluginPath);
    auto* factory = qobject_cast<IWebPageFactory*>(loader.instance());
    if (!factory) {
        if (error)
            *error = loader.errorString();
        return false;
    }
    const QString address = platform::FromAnsi(LauncherConfig().AdUrl());
    m_page = factory->CreateWebPageWindow(mainWindow, address, std::move(modalDialogRunning),
                                          RequestFilter(address));
    m_window = m_page->Window();
    m_window->show();
    Place(mainWindow->frameGeometry().topLeft());
    return true;
}

QWidget* WebPageLoader::Window() const
{
    return m_window.data();
}

void WebPageLoader::Place(QPoint mainWindowTopLeft)
{
    if (m_window)
        m_page->Place(mainWindowTopLeft);
}

void WebPageLoader::SetPlacement(const QRect& screenRect)
{
    if (m_window)
        m_page->SetPlacement(screenRect);
}

void WebPageLoader::Retry()
{
    if (m_window)
        m_page->Retry();
}

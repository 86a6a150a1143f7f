#include "launcher/game/WebPageLoader.h"

#include <QCoreApplication>
#include <QPluginLoader>
#include <QWidget>

#include <unistd.h>

#include "launcher/core/LauncherConfig.h"
#include "launcher/game/IWebPageFactory.h"
#include "platform/AnsiText.h"

namespace {

// Chromium refuses to start its sandbox as root; these machines run the launcher as root.
void AllowRunningAsRoot()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace

void WebPageLoader::PrepareProcess()
{
    // Qt WebEngine shares its GL context with the application's; this must be set before the
    // application object is built, even though the engine itself loads much later.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    AllowRunningAsRoot();
}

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
    QPluginLoader loader(m_pluginPath.isEmpty() ? DefaultPluginPath() : m_pluginPath);
    auto* factory = qobject_cast<IWebPageFactory*>(loader.instance());
    if (!factory) {
        if (error)
            *error = loader.errorString();
        return false;
    }
    const QString address = platform::FromAnsi(LauncherConfig().AdUrl());
    m_page = factory->CreateWebPageWindow(mainWindow, address, std::move(modalDialogRunning));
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

#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QtPlugin>
#include <functional>

class QWidget;

// The web page window as the launcher sees it. The window itself lives in a plugin so that
// Qt WebEngine is loaded only when the page is first shown.
class IWebPageWindow
{
public:
    virtual ~IWebPageWindow() = default;

    virtual QWidget* Window() = 0;
    // Follows the main window: its top-left corner in screen coordinates.
    virtual void Place(QPoint mainWindowTopLeft) = 0;
    virtual void SetPlacement(const QRect& screenRect) = 0;
    // Loads the address again when its last load failed (the window shows its own page then).
    virtual void Retry() = 0;
};

// Whether the page may send a request: the page that asks (empty when the launcher loads the
// address itself) and the address asked for. Called on the UI thread.
using WebRequestFilter = std::function<bool(const QUrl& requester, const QUrl& request)>;

class IWebPageFactory
{
public:
    virtual ~IWebPageFactory() = default;

    // A hidden window owned by `owner`, showing `address` (an empty address loads nothing).
    // While `modalDialogRunning` answers true, clicks on the page are discarded; a request that
    // `allowRequest` refuses is not sent.
    virtual IWebPageWindow* CreateWebPageWindow(QWidget* owner, const QString& address,
                                                std::function<bool()> modalDialogRunning,
                                                WebRequestFilter allowRequest) = 0;
};

#define IWebPageFactory_iid "org.orvanna.Launcher.IWebPageFactory/1.1"
Q_DECLARE_INTERFACE(IWebPageFactory, IWebPageFactory_iid)

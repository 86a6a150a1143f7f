#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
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
};

class IWebPageFactory
{
public:
    virtual ~IWebPageFactory() = default;

    // A hidden window owned by `owner`, showing `address` (an empty address loads nothing).
    // While `modalDialogRunning` answers true, clicks on the page are discarded.
    virtual IWebPageWindow* CreateWebPageWindow(QWidget* owner, const QString& address,
                                                std::function<bool()> modalDialogRunning) = 0;
};

#define IWebPageFactory_iid "org.orvanna.Launcher.IWebPageFactory/1.0"
Q_DECLARE_INTERFACE(IWebPageFactory, IWebPageFactory_iid)

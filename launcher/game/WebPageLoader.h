#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>

class IWebPageWindow;
class QWidget;

// Loads the web page plugin when the page is first needed, creates the one web page window
// and keeps it where the main window wants it.
class WebPageLoader : public QObject
{
    Q_OBJECT

public:
    // The plugin beside the running program.
    static QString DefaultPluginPath();

    // An empty path stands for DefaultPluginPath(), taken when the page is created: the loader
    // may be built before the application object.
    explicit WebPageLoader(QString pluginPath = {}, QObject* parent = nullptr);

    // Once: loads the plugin, creates the window owned by `mainWindow` with the page of AdUrl,
    // shows it and places it. The page's requests go through WebRequestPolicy. False (with the reason) when
    // the plugin cannot be loaded; a second call does nothing and reports whether a window exists.
    bool Create(QWidget* mainWindow, std::function<bool()> modalDialogRunning, QString* error = nullptr);

    QWidget* Window() const;

public slots:
    void Place(QPoint mainWindowTopLeft);
    void SetPlacement(const QRect& screenRect);
    // Loads the configured address again if its last load failed; nothing otherwise.
    void Retry();

private:
    QString m_pluginPath;
    IWebPageWindow* m_page = nullptr;
    QPointer<QWidget> m_window; // destroyed with its owner
};

#pragma once

#include <QString>
#include <QWebEngineView>

// The browser view of the web page window: an address is loaded only once navigation is on.
class CHtmlBrower : public QWebEngineView
{
    Q_OBJECT

public:
    explicit CHtmlBrower(QWidget* parent = nullptr);

    void SetUrl(const QString& address);
    // Returns the flag as it now stands.
    bool EnableNavigation(bool on);

    const QString& Url() const { return m_address; }
    bool NavigationEnabled() const { return m_navigate; }

private:
    void Navigate();

    bool m_navigate = false;
    QString m_address;
};

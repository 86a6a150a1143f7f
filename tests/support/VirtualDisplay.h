#pragma once

#include <QProcess>
#include <QString>

// A private Xvfb server for tests that run real windows; stopped when the object goes.
class VirtualDisplay
{
public:
    ~VirtualDisplay();
    // Starts a 24-bit screen of the given size; false when Xvfb cannot be started.
    bool Start(int width, int height);
    QString Name() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

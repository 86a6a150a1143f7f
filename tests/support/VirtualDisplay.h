#pragma once

#include <QProcess>
#include <QString>

// A private Xvfb server for tests that run real windows; stopped when the object goes, and with
// the test process however that ends.
class VirtualDisplay
{
public:
    ~VirtualDisplay();
    // Starts a 24-bit screen of the given size; false when Xvfb cannot be started.
    bool Start(int width, int height);
    QString Name() const { return m_display; }
    qint64 ProcessId() const { return m_server.processId(); }

private:
    QProcess m_server;
    QString m_display;
};

#include "VirtualDisplay.h"

#include <QElapsedTimer>
#include <QStringList>

#include "ProcessLifeline.h"

bool VirtualDisplay::Start(int width, int height)
{
    // SIGTERM rather than SIGKILL: Xvfb then removes its lock file and socket as it goes.
    EndWithTest(m_server, SIGTERM);
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!m_server.waitForStarted(5000))
        return false;
    // Xvfb writes the display number it chose once it accepts clients.
    QElapsedTimer clock;
    clock.start();
    while (!m_server.canReadLine() && clock.elapsed() < 10000)
        m_server.waitForReadyRead(200);
    const QByteArray line = m_server.readLine().trimmed();
    if (line.isEmpty())
        return false;
    m_display = QStringLiteral(":") + QString::fromLatin1(line);
    return true;
}

VirtualDisplay::~VirtualDisplay()
{
    StopProcess(m_server);
}

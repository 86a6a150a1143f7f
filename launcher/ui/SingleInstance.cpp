#include "SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), m_serverName(ServerName(name))
{
}

QString SingleInstance::ServerName(const QString& name)
{
#if defined(Q_OS_UNIX)
    // Local socket names are machine-wide; the window title lookup this stands in for is
    // per user session.
    return name + QLatin1Char('-') + QString::number(getuid());
#else
    return name;
#endif
}

bool SingleInstance::ActivateRunningInstance(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write("activate\n");
    socket.flush();
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::Listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_serverName)) {
        QLocalServer::removeServer(m_serverName);
        if (!m_server->listen(m_serverName))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return true;
}

void SingleInstance::Close()
{
    if (m_server)
        m_server->close();
}

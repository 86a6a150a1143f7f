#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One launcher per user session. The first instance listens on a local socket named after
// the window title; a later one connects, asks it to come to the front, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);

    // True when another instance answered and was asked to come to the front.
    bool ActivateRunningInstance(int timeoutMs = 500);
    // Becomes the instance others find. A socket left by a crashed instance is replaced.
    bool Listen();
    // Stops being found (removes the socket); for a process that ends without destructors.
    void Close();

    static QString ServerName(const QString& name);

signals:
    void activationRequested();

private:
    QString m_serverName;
    QLocalServer* m_server = nullptr;
};

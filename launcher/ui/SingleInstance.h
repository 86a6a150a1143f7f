#pragma once

#include <QObject>
#include <QString>
#include <filesystem>

class QLocalServer;

// One launcher per install folder, whatever the environment. The instance is an exclusive lock
// on "<install>/.launcher/instance.lock", held for the whole run: every process that sees the
// folder sees the same lock, whatever its TMPDIR or XDG_RUNTIME_DIR, and the kernel lets go of
// it however the holder ends. The holder also listens on a local socket named from the folder's
// canonical path and the user; a later start finds the lock held, asks the holder through that
// socket to come to the front, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim
    {
        Held,          // this process holds the instance
        HeldElsewhere, // another process holds it
        Unavailable    // no lock can be kept in the folder (read-only, say)
    };

    explicit SingleInstance(std::filesystem::path installDirectory, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The whole start-up decision: true when this process is to run (it then holds the instance
    // and listens); false when another launcher runs on the folder and was asked to the front.
    // Without a lock (a folder that cannot hold one) the socket alone decides.
    bool ClaimOrActivate(int activationTimeoutMs = 2000);

    // The steps of the decision, for callers and tests that take them one by one.
    Claim TryClaim();
    // True when the holder answered: it was asked to come to the front. Tries again until the
    // time is up, since a holder that has just claimed may not listen yet.
    bool ActivateRunningInstance(int timeoutMs);
    // Becomes the instance others find.
    bool Listen();
    // Stops being found and lets go of the lock; for a process that ends without destructors.
    void Close();

    // Why the last claim was unavailable, for the log.
    const QString& Problem() const { return m_problem; }
    // The socket name: the same for every process of the user on the same folder.
    static QString ServerName(const std::filesystem::path& installDirectory);

signals:
    void activationRequested();

private:
    std::filesystem::path m_installDirectory;
    QString m_serverName;
    QString m_problem;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
};

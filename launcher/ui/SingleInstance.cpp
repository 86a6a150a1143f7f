#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "launcher/core/ProcessMarkers.h"
#include "platform/StateDirectory.h"

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr int kRetryPauseMs = 50;
// Without a lock only a listening launcher can be found; one that is starting at the same
// moment is not waited for.
constexpr int kUnlockedActivationMs = 100;

} // namespace

SingleInstance::SingleInstance(std::filesystem::path installDirectory, QObject* parent)
    : QObject(parent), m_installDirectory(std::move(installDirectory)),
      m_serverName(ServerName(m_installDirectory))
{
}

SingleInstance::~SingleInstance()
{
    Close();
}

QString SingleInstance::ServerName(const std::filesystem::path& installDirectory)
{
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(installDirectory, ec);
    if (ec)
        folder = std::filesystem::absolute(installDirectory, ec).lexically_normal();
    // Abstract socket names are machine-wide and bounded in length: a digest of the folder, and
    // the user, since bringing a window to the front is a matter of the user's own session.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(folder.string()), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return QStringLiteral("%1-%2-%3")
        .arg(QString::fromUtf8(ProcessMarkers::kLauncherWindowTitle))
        .arg(::getuid())
        .arg(QString::fromLatin1(digest));
}

SingleInstance::Claim SingleInstance::TryClaim()
{
    if (m_lockFd >= 0)
        return Claim::Held;
    const auto stateDirectory = platform::StateDirectory(m_installDirectory);
    if (!stateDirectory) {
        m_problem = QString::fromStdString(stateDirectory.Message());
        return Claim::Unavailable;
    }
    const std::filesystem::path lockFile = stateDirectory.Value() / kLockName;
    // Close-on-exec: the programs the launcher starts (aria2, the game, Swaplet) must not keep
    // the instance after the launcher has ended.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_problem = QString::fromStdString(lockFile.string() + ": cannot be opened: " + std::strerror(errno));
        return Claim::Unavailable;
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        m_lockFd = fd;
        return Claim::Held;
    }
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK)
        return Claim::HeldElsewhere;
    m_problem = QString::fromStdString(lockFile.string() + ": cannot be locked: " + std::strerror(code));
    return Claim::Unavailable;
}

bool SingleInstance::ActivateRunningInstance(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        QLocalSocket socket;
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write("activate\n");
            socket.flush();
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            return true;
        }
        QThread::msleep(kRetryPauseMs);
    } while (!deadline.hasExpired());
    return false;
}

bool SingleInstance::Listen()
{
    if (m_server)
        return m_server->isListening();
    m_server = new QLocalServer(this);
    // Abstract names vanish with their process: nothing stale is left by a crash.
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!m_server->listen(m_serverName))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return true;
}

bool SingleInstance::ClaimOrActivate(int activationTimeoutMs)
{
    switch (TryClaim()) {
    case Claim::Held:
        break;
    case Claim::HeldElsewhere:
        if (ActivateRunningInstance(activationTimeoutMs))
            return false;
        // No answer: the holder may be ending (a restart after an update starts the next
        // launcher as the last one goes). Run only if it has let go by now.
        if (TryClaim() != Claim::Held)
            return false;
        break;
    case Claim::Unavailable:
        qWarning("launcher: one instance per folder is not enforced: %s", qUtf8Printable(m_problem));
        if (ActivateRunningInstance(kUnlockedActivationMs))
            return false;
        break;
    }
    Listen(); // without it a later start cannot bring this one forward: not worth stopping for
    return true;
}

void SingleInstance::Close()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

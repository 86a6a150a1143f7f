#include "NamedMutex.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Locks of the open file itself (not of the process), so two holders in one process see each
// other, and the change from exclusive to shared is one step that no other opener can slip into.
bool SetLock(int fd, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc = 0;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

NamedMutex::~NamedMutex()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool NamedMutex::Open(const std::filesystem::path& directory, std::string_view name, bool& alreadyExisted)
{
    alreadyExisted = false;
    if (m_fd >= 0 || name.empty() || name.find('/') != std::string_view::npos)
        return false;
    const auto path = directory / (std::string(name) + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Nobody else holds it when an exclusive lock is granted; then every holder keeps a
    // shared lock, which is what the next opener's exclusive attempt runs into.
    if (!SetLock(fd, F_WRLCK, false)) {
        if (errno != EAGAIN && errno != EACCES) {
            ::close(fd);
            return false;
        }
        alreadyExisted = true;
    }
    if (!SetLock(fd, F_RDLCK, true)) {
        ::close(fd);
        alreadyExisted = false;
        return false;
    }
    m_fd = fd;
    return true;
}

} // namespace platform

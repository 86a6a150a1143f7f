#include "NamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

NamedMutex::~NamedMutex()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::filesystem::path NamedMutex::Directory()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return runtime;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

bool NamedMutex::Open(std::string_view name, bool& alreadyExisted)
{
    alreadyExisted = false;
    if (m_fd >= 0 || name.empty() || name.find('/') != std::string_view::npos)
        return false;
    const auto path = Directory() / (std::string(name) + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Nobody else holds it when an exclusive lock is granted; then every holder keeps a
    // shared lock, which is what the next opener's exclusive attempt runs into.
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return false;
        }
        alreadyExisted = true;
    }
    do {
        rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        alreadyExisted = false;
        return false;
    }
    m_fd = fd;
    return true;
}

} // namespace platform

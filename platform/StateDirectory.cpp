/*
 * Creates or checks the launcher's state directory inside the install folder and returns its path
 * once it is a real directory, owned by the effective user and closed to group and others. Every
 * check after the mkdir works on a descriptor of the opened directory.
 */
#include "StateDirectory.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

Error SystemError(const std::filesystem::path& dir, const char* what, int code)
{
    return Fail(dir.string() + ": " + what + ": " + std::strerror(code), code);
}

} // namespace

Result<std::filesystem::path> StateDirectory(const std::filesystem::path& installDir)
{
    const std::filesystem::path dir = installDir / kStateDirectoryName;
    // EEXIST is accepted because the directory is reused across runs; whatever stands there is
    // then judged by the open below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return SystemError(dir, "cannot be created", errno);
    // Looked at through the opened directory itself, so that a link swapped in is never followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        // O_NOFOLLOW makes a symbolic link fail with ELOOP and O_DIRECTORY makes a file fail with
        // ENOTDIR; both are reported as not a directory.
        if (code == ENOTDIR || code == ELOOP)
            return Fail(dir.string() + ": is not a directory", ENOTDIR);
        return SystemError(dir, "cannot be opened", code);
    }
    struct stat st = {};
    Status checked;
    if (::fstat(fd, &st) != 0)
        checked = SystemError(dir, "cannot be read", errno);
    else if (st.st_uid != ::geteuid())
        checked = Fail(dir.string() + ": belongs to another user", EPERM);
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        checked = SystemError(dir, "cannot be made private", errno);
    ::close(fd);
    if (!checked)
        return checked.Failure();
    return dir;
}

} // namespace platform

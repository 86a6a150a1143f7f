/*
 * Opens and reads regular files with POSIX calls, reporting each failure as an Error whose message
 * names the path and the failed step and whose code is the errno. OpenRegularFile checks the file
 * type twice, by path before the open and on the descriptor after it. ReadRegularFile builds on
 * it, reading in 64 KiB chunks until end of file or the size limit.
 */
#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

Error SystemError(const std::filesystem::path& path, const char* what, int code)
{
    return Fail(path.string() + ": " + what + ": " + std::strerror(code), code);
}

// Nothing but a regular file is read: a FIFO would block the reader and a directory fails
// only at the first read.
Status CheckRegular(const std::filesystem::path& path, mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return Fail(path.string() + ": is a directory, not a file", EISDIR);
    if (S_ISFIFO(mode))
        return Fail(path.string() + ": is a FIFO, not a regular file", EINVAL);
    return Fail(path.string() + ": is not a regular file", EINVAL);
}

} // namespace

Result<int> OpenRegularFile(const std::filesystem::path& path)
{
    struct stat before = {};
    // stat follows symbolic links, so a link to a regular file passes; a missing file fails here
    // and keeps ENOENT as the code.
    if (::stat(path.c_str(), &before) != 0)
        return SystemError(path, "cannot be read", errno);
    if (Status regular = CheckRegular(path, before.st_mode); !regular)
        return regular.Failure();

    int fd = -1;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the loop retries only
        // when a signal interrupts the open.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SystemError(path, "cannot be opened", errno);
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0) {
        const int code = errno;
        ::close(fd);
        return SystemError(path, "cannot be read", code);
    }
    // fstat describes what was actually opened, so an object swapped in after the stat is refused
    // here.
    if (Status regular = CheckRegular(path, opened.st_mode); !regular) {
        ::close(fd);
        return regular.Failure();
    }
    // Reads of a regular file never wait anyway; blocking mode is what stdio readers expect.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t maxBytes)
{
    Result<int> opened = OpenRegularFile(path);
    if (!opened)
        return opened.Failure();
    const int fd = opened.Value();
    std::string content;
    struct stat st = {};
    // The size only sizes the reservation, capped at maxBytes; the loop below does not rely on it,
    // so a file that grows or shrinks while being read is still handled.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        content.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            return SystemError(path, "cannot be read", code);
        }
        if (got == 0)
            break;
        // Fails as soon as the total would pass maxBytes, so content never holds more; a file of
        // exactly maxBytes is accepted, while with maxBytes 100 a first read of 150 bytes fails at
        // once.
        if (content.size() + static_cast<size_t>(got) > maxBytes) {
            ::close(fd);
            return Fail(path.string() + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

} // namespace platform

/*
 * Owns one descriptor and closes it on destruction or when a move replaces it. The static helpers
 * repeat read and write calls until the whole length is done. ReadWhole uses ReadFull to load a
 * file whose size comes from fstat.
 */
#include "autopatcher/support/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace autopatcher {

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left at -1, so its destructor closes nothing.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool UniqueFd::ReadFull(int fd, std::uint8_t* buf, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        // At end of file this returns true with got below n, which the caller must check.
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool UniqueFd::WriteAll(int fd, const std::uint8_t* buf, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so the loop cannot spin forever.
        if (w <= 0)
            return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

platform::Result<std::vector<std::uint8_t>> UniqueFd::ReadWhole(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (!fd.IsOpen() || ::fstat(fd.Get(), &st) != 0)
        return Errno("cannot read " + path);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A file that shrank after fstat leaves got below the size, so it fails too.
    if (!ReadFull(fd.Get(), out.data(), out.size(), got) || got != out.size())
        return Errno("cannot read " + path);
    return out;
}

platform::Error UniqueFd::Errno(const std::string& what)
{
    // errno is read before building the message can change it.
    const int err = errno;
    return platform::Fail(what + ": " + std::strerror(err), err);
}

} // namespace autopatcher

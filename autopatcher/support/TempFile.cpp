#include "autopatcher/support/TempFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace autopatcher {

namespace {

constexpr std::string_view kPartMark = ".part-";
constexpr std::size_t kUniqueLength = 6; // the XXXXXX that mkostemp fills
// Room for the dot and suffix within the usual 255-byte name limit.
constexpr std::size_t kMaxBaseLength = 200;

} // namespace

bool TempFile::IsTemporaryName(std::string_view fileName)
{
    const std::size_t suffix = kPartMark.size() + kUniqueLength;
    if (fileName.size() < 2 + suffix || fileName.size() > 1 + kMaxBaseLength + suffix || fileName[0] != '.')
        return false;
    if (fileName.substr(fileName.size() - suffix, kPartMark.size()) != kPartMark)
        return false;
    for (const char c : fileName.substr(fileName.size() - kUniqueLength)) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

TempFile::~TempFile()
{
    Discard();
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)), m_written(other.m_written),
      m_prefix(std::move(other.m_prefix)), m_writeErrno(other.m_writeErrno),
      m_writebackFrom(other.m_writebackFrom), m_inPlace(other.m_inPlace),
      m_hasFinishedStat(other.m_hasFinishedStat), m_finishedStat(other.m_finishedStat)
{
    other.m_path.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        Discard();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        other.m_path.clear();
        m_written = other.m_written;
        m_prefix = std::move(other.m_prefix);
        m_writeErrno = other.m_writeErrno;
        m_writebackFrom = other.m_writebackFrom;
        m_inPlace = other.m_inPlace;
        m_hasFinishedStat = other.m_hasFinishedStat;
        m_finishedStat = other.m_finishedStat;
    }
    return *this;
}

platform::Status TempFile::Create(const std::string& target)
{
    Discard();
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxBaseLength)
        base.resize(kMaxBaseLength);
    std::string pattern = dir + "/." + base + std::string(kPartMark) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return platform::Fail(std::string("cannot create a temporary file: ") + std::strerror(err), err);
    }
    Opened(fd, buffer.data(), false);
    return {};
}

platform::Status TempFile::CreateNew(const std::string& target)
{
    Discard();
    // With the usual bits for a new file (the umask applies): most need no change of permissions
    // afterwards, which is a call per file saved.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        return platform::Fail(std::string("cannot create the file: ") + std::strerror(err), err);
    }
    Opened(fd, target, true);
    return {};
}

void TempFile::Opened(int fd, std::string path, bool inPlace)
{
    m_fd = fd;
    m_path = std::move(path);
    m_written = 0;
    m_writebackFrom = 0;
    m_prefix.clear();
    m_writeErrno = 0;
    m_inPlace = inPlace;
    m_hasFinishedStat = false;
}

bool TempFile::Write(const std::uint8_t* data, std::size_t length)
{
    if (m_fd < 0 || m_writeErrno != 0)
        return false;
    if (m_prefix.size() < 4)
        m_prefix.append(reinterpret_cast<const char*>(data),
                        std::min<std::size_t>(length, 4 - m_prefix.size()));
    while (length > 0) {
        const ssize_t n = ::write(m_fd, data, std::min<std::size_t>(length, kWriteSlice));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_writeErrno = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        m_written += static_cast<std::uint64_t>(n);
    }
    if (!m_inPlace && m_written - m_writebackFrom >= kWritebackBytes)
        StartWriteback();
    return true;
}

// Hands what was written so far to the disk now, without waiting for it, for a file that replaces
// another and is synced before its rename: the sync then finds little left to write. A new file is
// not synced and is left to the kernel's own writeback: forcing it as the file arrives made a 2 GiB
// download spend 5 to 10 s in the kernel rather than 3.
void TempFile::StartWriteback()
{
#if defined(__linux__)
    ::sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom),
                      static_cast<off_t>(m_written - m_writebackFrom), SYNC_FILE_RANGE_WRITE);
#endif

    m_writebackFrom = m_written;
}

platform::Status TempFile::Finish(bool durable)
{
    if (m_fd < 0)
        return platform::Fail("temporary file not open");
    int err = m_writeErrno;
    // A small file's few pages are left to the kernel: a call per file would cost a game of many
    // small files more than its writing.
    if (err == 0 && !durable && !m_inPlace && m_written - m_writebackFrom >= kTailWritebackBytes)
        StartWriteback();
    if (err == 0 && durable && fdatasync(m_fd) != 0)
        err = errno;
    m_hasFinishedStat = err == 0 && m_inPlace && ::fstat(m_fd, &m_finishedStat) == 0;
    if (::close(m_fd) != 0 && err == 0)
        err = errno;
    m_fd = -1;
    if (err != 0)
        return platform::Fail(std::string("writing failed: ") + std::strerror(err), err);
    return {};
}

platform::Status TempFile::SyncFinished()
{
    if (m_path.empty() || m_fd >= 0)
        return platform::Fail("temporary file not finished");
    const int fd = ::open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && fdatasync(fd) != 0)
        err = errno;
    if (fd >= 0 && ::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        return platform::Fail(std::string("writing failed: ") + std::strerror(err), err);
    return {};
}

platform::Status TempFile::CommitAs(const std::string& path)
{
    if (m_path.empty() || m_fd >= 0)
        return platform::Fail("temporary file not finished");
    if (m_inPlace && path == m_path) {
        m_path.clear();
        return {};
    }
    if (::rename(m_path.c_str(), path.c_str()) != 0) {
        const int err = errno;
        return platform::Fail(std::string("cannot rename into place: ") + std::strerror(err), err);
    }
    m_path.clear();
    return {};
}

void TempFile::Discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

} // namespace autopatcher

/*
 * Stages a new file's content in a hidden, uniquely named file beside its target, to be renamed
 * into place. The calls go Create, any number of Write, Finish, then CommitAs. Discard, which the
 * destructor and Create also run, closes the descriptor and unlinks any file not yet committed.
 * Write keeps the first error in writeErrno_ and refuses every later write, so Finish reports it,
 * and after each 8 MiB it starts writeback of the new bytes.
 */
#include "autopatcher/TempFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

TempFile::~TempFile()
{
    Discard();
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), written_(other.written_),
      prefix_(std::move(other.prefix_)), writeErrno_(other.writeErrno_)
{
    // The moved-from object's path is cleared so its destructor does not unlink the file now owned
    // here.
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        Discard();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        other.path_.clear();
        written_ = other.written_;
        prefix_ = std::move(other.prefix_);
        writeErrno_ = other.writeErrno_;
    }
    return *this;
}

bool TempFile::Create(const std::string& target, std::string& error)
{
    Discard();
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Room for the dot and suffix within the usual 255-byte name limit.
    if (base.size() > 200)
        base.resize(200);
    // For target "game/data.pak" the pattern is "game/.data.pak.part-XXXXXX"; without a slash the
    // file goes in the current directory.
    std::string pattern = dir + "/." + base + ".part-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkostemp fills in the X's, creates the file exclusively and opens it; O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    path_.assign(buffer.data());
    written_ = 0;
    writebackFrom_ = 0;
    prefix_.clear();
    writeErrno_ = 0;
    return true;
}

bool TempFile::Write(const std::uint8_t* data, std::size_t length)
{
    if (fd_ < 0 || writeErrno_ != 0)
        return false;
    // The first four bytes are collected across calls: a 1-byte write then a 10-byte write keep 1
    // and then 3.
    if (prefix_.size() < 4)
        prefix_.append(reinterpret_cast<const char*>(data),
                       std::min<std::size_t>(length, 4 - prefix_.size()));
    while (length > 0) {
        const ssize_t n = ::write(fd_, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that accepts zero bytes is counted as a full disk.
            writeErrno_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    if (written_ - writebackFrom_ >= kWritebackBytes)
        StartWriteback();
    return true;
}

// Hands what was written so far to the disk now, without waiting for it: otherwise the kernel
// keeps a whole install's worth of dirty pages and writes them all after the transfer, when the
// player waits on them (and a crash then loses them all).
void TempFile::StartWriteback()
{
#if defined(__linux__)
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
#endif
    writebackFrom_ = written_;
}

bool TempFile::Finish(bool durable, std::string& error)
{
    if (fd_ < 0) {
        error = "temporary file not open";
        return false;
    }
    int err = writeErrno_;
    if (err == 0 && !durable && written_ > writebackFrom_)
        StartWriteback();
    // Durable finishing waits until the data is on disk; otherwise only the tail not yet handed
    // over is started.
    if (err == 0 && durable && fdatasync(fd_) != 0)
        err = errno;
    // The descriptor is closed even after an error, and a close error is reported only when
    // nothing failed before it.
    if (::close(fd_) != 0 && err == 0)
        err = errno;
    // path_ stays on failure, so Discard or the destructor still removes the file.
    fd_ = -1;
    if (err != 0) {
        error = std::string("writing failed: ") + std::strerror(err);
        return false;
    }
    return true;
}

bool TempFile::CommitAs(const std::string& path, std::string& error)
{
    if (path_.empty() || fd_ >= 0) {
        error = "temporary file not finished";
        return false;
    }
    if (::rename(path_.c_str(), path.c_str()) != 0) {
        error = std::string("cannot rename into place: ") + std::strerror(errno);
        return false;
    }
    // With path_ empty, Discard no longer unlinks the committed file.
    path_.clear();
    return true;
}

void TempFile::Discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

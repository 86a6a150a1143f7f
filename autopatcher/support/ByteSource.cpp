/*
 * Serves the patch maker's reads of one input, either straight from memory or from a file through
 * one held window plus four cached 1 MiB blocks. Load, or ReadAhead followed by Adopt, places the
 * window. At and From read inside the window and otherwise fall back to Uncached, which picks a
 * block by least recent use. File reads go through ReadFully, which keeps only the first error's
 * text. After an error, block reads give zeros, and the caller learns of it from ReadError.
 */
#include "autopatcher/support/ByteSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace autopatcher {

namespace {

// Size and alignment of each cached block outside the window.
constexpr std::size_t kBlockBytes = 1 << 20;

} // namespace

// The whole buffer is the window from offset 0, so every At and From stays inside it and no block
// is ever read.
ByteSource::ByteSource(std::span<const std::uint8_t> memory)
    : m_size(memory.size()), m_window(memory.data()), m_windowLength(memory.size())
{
}

ByteSource::ByteSource(int fd, std::uint64_t size, std::string path)
    : m_fd(fd), m_size(size), m_path(std::move(path))
{
}

ByteSource::~ByteSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

platform::Result<std::unique_ptr<ByteSource>> ByteSource::Open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {
    };
    // errno is saved before close can overwrite it.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        return platform::Fail("cannot open " + path + ": " + std::strerror(err), err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return platform::Fail(path + " is not a regular file");
    }
    // The window is read in one sequential sweep; the cached blocks are not.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<ByteSource>(new ByteSource(fd, static_cast<std::uint64_t>(st.st_size), path));
}

bool ByteSource::ReadFully(std::uint64_t offset, std::uint8_t* buffer, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (m_readError.empty())
                m_readError = "cannot read " + m_path + ": " +
                              (n < 0 ? std::strerror(errno) : "the file became shorter while it was read");
            return false;
        }
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

platform::Result<const std::uint8_t*> ByteSource::Load(std::uint64_t offset, std::size_t length)
{
    // Written as a subtraction so that a large offset plus length cannot wrap around past m_size.
    if (offset > m_size || length > m_size - offset)
        return platform::Fail("window beyond the end of the input");
    if (InMemory())
        return m_window + offset;
    // Asking for the same window again costs nothing.
    if (offset == m_windowBegin && length == m_windowLength)
        return m_window;
    // Bytes the previous window shares with this one are moved, not read again.
    const std::uint64_t end = offset + length;
    std::uint64_t sharedBegin = std::max(offset, m_windowBegin);
    std::uint64_t sharedEnd = std::min(end, m_windowBegin + m_windowLength);
    // Resizing keeps the existing bytes, which the move below relies on.
    if (m_windowBytes.size() < length)
        m_windowBytes.resize(length);
    std::uint8_t* bytes = m_windowBytes.data();
    // Example: with an old window [100, 200) and a new one [150, 300), bytes 150 to 199 move from
    // index 50 to index 0, and only [200, 300) is read. With no overlap, both shared bounds become
    // the end, so the first read covers everything and the second reads nothing.
    if (sharedBegin < sharedEnd)
        std::memmove(bytes + (sharedBegin - offset), bytes + (sharedBegin - m_windowBegin),
                     static_cast<std::size_t>(sharedEnd - sharedBegin));
    else
        sharedBegin = sharedEnd = end;
    m_window = bytes;
    m_windowBegin = offset;
    m_windowLength = 0; // until both reads succeed
    // Reads the part before the shared bytes, then the part after them.
    if (!ReadFully(offset, bytes, static_cast<std::size_t>(sharedBegin - offset)) ||
        !ReadFully(sharedEnd, bytes + (sharedEnd - offset), static_cast<std::size_t>(end - sharedEnd)))
        return platform::Fail(m_readError);
    m_windowLength = length;
    return m_window;
}

platform::Result<const std::uint8_t*> ByteSource::ReadAhead(std::uint64_t offset, std::size_t length,
                                                            std::vector<std::uint8_t>& into)
{
    if (offset > m_size || length > m_size - offset)
        return platform::Fail("window beyond the end of the input");
    if (InMemory())
        return m_window + offset;
    // The buffer is only ever grown, so a buffer handed back by Adopt is reused without
    // reallocating.
    if (into.size() < length)
        into.resize(length);
    if (!ReadFully(offset, into.data(), length))
        return platform::Fail(m_readError);
    return into.data();
}

void ByteSource::Adopt(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& into)
{
    if (InMemory())
        return;
    // Swapping instead of copying gives the caller the old window's buffer for its next ReadAhead.
    std::swap(m_windowBytes, into);
    m_window = m_windowBytes.data();
    m_windowBegin = offset;
    m_windowLength = length;
}

const std::uint8_t* ByteSource::From(std::uint64_t x, std::size_t& available)
{
    // For x below m_windowBegin the unsigned difference wraps to a huge value, so this one test
    // also rejects bytes before the window.
    if (x - m_windowBegin < m_windowLength) {
        available = static_cast<std::size_t>(m_windowLength - (x - m_windowBegin));
        return m_window + (x - m_windowBegin);
    }
    return Uncached(x, &available);
}

const std::uint8_t* ByteSource::Uncached(std::uint64_t x, std::size_t* available)
{
    // Rounds x down to its block's start: x = 3,500,000 gives begin 3,145,728 and an offset of
    // 354,272 within the block.
    const std::uint64_t begin = x - x % kBlockBytes;
    Block* block = &m_blocks[0];
    // Stops at a block that already holds this range. Otherwise it ends on the least recently used
    // block, and a never-used block (lastUse 0) wins.
    for (Block& b : m_blocks) {
        if (b.begin == begin) {
            block = &b;
            break;
        }
        if (b.lastUse < block->lastUse)
            block = &b;
    }
    block->lastUse = ++m_uses;
    if (block->begin != begin) {
        // The file's last block may be shorter than 1 MiB.
        block->length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, m_size - begin));
        block->bytes.resize(kBlockBytes);
        block->begin = begin;
        // Once any read has failed, no further read is tried.
        if (!m_readError.empty() || !ReadFully(begin, block->bytes.data(), block->length)) {
            // Marked empty so the failed block never matches later; the caller then gets one zero
            // byte per call.
            block->begin = UINT64_MAX;
            if (available)
                *available = 1;
            return m_zeros;
        }
    }
    const std::size_t at = static_cast<std::size_t>(x - begin);
    if (available)
        *available = block->length - at;
    return block->bytes.data() + at;
}

} // namespace autopatcher

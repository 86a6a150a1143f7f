/*
 * Drives one bzip2 compression stream. Write feeds input through Compress, which calls
 * BZ2_bzCompress and hands each full 1 MiB output buffer to Flush. Flush appends the buffer to
 * memory or to the spool descriptor and adds its length to m_size. Finish ends the stream; CopyTo
 * then writes an optional prefix and the whole stream to a descriptor, reading spooled bytes back
 * in 1 MiB pieces. The first failure is kept in m_error, after which Write and Finish fail without
 * touching the stream.
 */
#include "autopatcher/diff/BzStreamWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace autopatcher {

namespace {

// Size of the output buffer, and of each piece CopyTo reads back from the spool.
constexpr std::size_t kOutBytes = 1 << 20;

// Retries after EINTR and carries on after short writes; any other error, or a write of zero
// bytes, returns false.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// next_out stays null here; the first Write points it at m_out.
BzStreamWriter::BzStreamWriter() : m_out(kOutBytes)
{
    // Block size 9, no verbosity and work factor 0 (the library default); m_open records whether
    // BZ2_bzCompressEnd is still owed.
    m_open = BZ2_bzCompressInit(&m_stream, 9, 0, 0) == BZ_OK;
    if (!m_open)
        m_error = "bzip2 initialisation failed";
}

// A successful Finish has already ended the stream and cleared m_open, so this ends it only when
// Finish never succeeded.
BzStreamWriter::~BzStreamWriter()
{
    if (m_open)
        BZ2_bzCompressEnd(&m_stream);
    if (m_spool >= 0)
        ::close(m_spool);
}

platform::Status BzStreamWriter::SpoolTo(const std::string& directory)
{
    // O_TMPFILE creates a file with no name in the directory, removed by the system when the
    // descriptor closes.
    m_spool = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_spool < 0) {
        // Filesystems without unnamed files: a named one, removed at once.
        std::string pattern = directory + "/.bsdiff-XXXXXX";
        m_spool = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_spool >= 0)
            ::unlink(pattern.c_str());
    }
    if (m_spool < 0) {
        // errno is saved before building the message, which could change it.
        const int err = errno;
        return platform::Fail("cannot create a temporary file in " + directory + ": " + std::strerror(err),
                              err);
    }
    return {};
}

bool BzStreamWriter::Flush()
{
    // Bytes bzip2 has produced since the buffer was last reset; zero when nothing is pending.
    const std::size_t n = kOutBytes - m_stream.avail_out;
    if (n == 0)
        return true;
    // m_size counts every flushed byte, whether in memory or spooled, and bounds CopyTo's
    // read-back loop.
    m_size += n;
    if (m_spool >= 0) {
        if (!WriteAll(m_spool, m_out.data(), n)) {
            m_error = std::string("cannot write a temporary file: ") + std::strerror(errno);
            return false;
        }
    } else {
        m_memory.insert(m_memory.end(), m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    m_stream.next_out = reinterpret_cast<char*>(m_out.data());
    m_stream.avail_out = static_cast<unsigned int>(kOutBytes);
    return true;
}

// Runs the compressor until it has taken all input (BZ_RUN) or ended the stream (BZ_FINISH).
bool BzStreamWriter::Compress(int action)
{
    // Output space is freed before each call, because bzip2 makes no progress with avail_out at
    // zero. BZ_FINISH may return BZ_FINISH_OK several times before BZ_STREAM_END, and the final
    // Flush stores the last partial buffer.
    for (;;) {
        if (m_stream.avail_out == 0 && !Flush())
            return false;
        const int rc = BZ2_bzCompress(&m_stream, action);
        if (action == BZ_RUN && rc == BZ_RUN_OK && m_stream.avail_in == 0)
            return true;
        if (action == BZ_FINISH && rc == BZ_STREAM_END)
            return Flush();
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            m_error = "bzip2 compression failed";
            return false;
        }
    }
}

bool BzStreamWriter::Write(const std::uint8_t* data, std::size_t length)
{
    if (!m_error.empty())
        return false;
    if (m_stream.next_out == nullptr) {
        m_stream.next_out = reinterpret_cast<char*>(m_out.data());
        m_stream.avail_out = static_cast<unsigned int>(kOutBytes);
    }
    while (length > 0) {
        // avail_in is an unsigned int, so input goes in at most 1 GiB at a time; 3 GiB takes three
        // passes.
        const std::size_t n = std::min<std::size_t>(length, 1u << 30);
        m_stream.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
        m_stream.avail_in = static_cast<unsigned int>(n);
        if (!Compress(BZ_RUN))
            return false;
        data += n;
        length -= n;
    }
    return true;
}

platform::Status BzStreamWriter::Finish()
{
    // Write(nullptr, 0) only sets up the output pointers when nothing was written yet, so a block
    // with no input still becomes a complete bzip2 stream.
    if (m_error.empty() && Write(nullptr, 0) && Compress(BZ_FINISH)) {
        BZ2_bzCompressEnd(&m_stream);
        m_open = false;
        return {};
    }
    return platform::Fail(m_error);
}

platform::Status BzStreamWriter::CopyTo(int fd, std::span<const std::uint8_t> before)
{
    const auto writeFailed = [] {
        const int err = errno;
        return platform::Fail(std::string("cannot write the patch: ") + std::strerror(err), err);
    };
    if (!WriteAll(fd, before.data(), before.size()))
        return writeFailed();
    if (m_spool < 0)
        return WriteAll(fd, m_memory.data(), m_memory.size()) ? platform::Status{} : writeFailed();
    // pread at explicit offsets ignores the file offset that Flush's writes advanced; m_out is no
    // longer needed for compression and serves as the buffer.
    for (std::uint64_t at = 0; at < m_size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kOutBytes, m_size - at));
        const ssize_t got = ::pread(m_spool, m_out.data(), n, static_cast<off_t>(at));
        // A read of zero bytes means the file holds fewer bytes than m_size counted.
        if (got <= 0)
            return platform::Fail(std::string("cannot read a temporary file: ") +
                                  (got < 0 ? std::strerror(errno) : "it is shorter than written"));
        if (!WriteAll(fd, m_out.data(), static_cast<std::size_t>(got)))
            return writeFailed();
        at += static_cast<std::uint64_t>(got);
    }
    return {};
}

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <bzlib.h>

#include "platform/Result.h"

namespace autopatcher {

// One bzip2 stream as bsdiff writes each of its three blocks (block size 9, default work factor),
// compressed as its input arrives: into memory, or into an unnamed temporary file when the stream
// may be as large as the input files.
class BzStreamWriter
{
public:
    BzStreamWriter();
    ~BzStreamWriter();
    BzStreamWriter(const BzStreamWriter&) = delete;
    BzStreamWriter& operator=(const BzStreamWriter&) = delete;

    // Sends the compressed bytes to a temporary file in `directory` instead of memory.
    platform::Status SpoolTo(const std::string& directory);

    bool Write(const std::uint8_t* data, std::size_t length);
    // Ends the stream; afterwards Size() is the compressed length.
    platform::Status Finish();

    std::uint64_t Size() const { return m_size; }
    // Why the last Write failed.
    const std::string& Error() const { return m_error; }
    // The compressed stream, when kept in memory.
    const std::vector<std::uint8_t>& Bytes() const { return m_memory; }
    // Appends `before`, then the compressed stream to `fd` at its current offset.
    platform::Status CopyTo(int fd, std::span<const std::uint8_t> before = {});

private:
    bool Compress(int action);
    bool Flush();

    bz_stream m_stream{};
    bool m_open = false;
    int m_spool = -1;
    std::vector<std::uint8_t> m_out; // compressed bytes on their way to the spool
    std::vector<std::uint8_t> m_memory;
    std::uint64_t m_size = 0;
    std::string m_error;
};

} // namespace autopatcher

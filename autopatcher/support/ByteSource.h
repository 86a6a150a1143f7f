#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// Random access to the bytes of one input of the patch maker: a buffer in memory, or an open file
// of which one window is held (loaded by `Load`) and a few blocks elsewhere are cached, so a file
// of any size is read with bounded memory. Reads outside the window are meant to be rare and near
// each other (the end of a match that leaves the window).
class ByteSource
{
public:
    explicit ByteSource(std::span<const std::uint8_t> memory);
    ~ByteSource();
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    static platform::Result<std::unique_ptr<ByteSource>> Open(const std::string& path);

    std::uint64_t Size() const { return m_size; }
    bool InMemory() const { return m_fd < 0; }

    // Holds bytes [offset, offset + length) in one piece and returns them; they stay valid until
    // the next Load. In memory this costs nothing.
    platform::Result<const std::uint8_t*> Load(std::uint64_t offset, std::size_t length);

    // Reads bytes [offset, offset + length) into `into` without touching the held window, for a
    // window prepared while the current one is still in use. In memory: the bytes themselves.
    platform::Result<const std::uint8_t*> ReadAhead(std::uint64_t offset, std::size_t length,
                                                    std::vector<std::uint8_t>& into);
    // Holds the bytes ReadAhead put in `into` as the window, as Load would; `into` gets the
    // previous window's buffer for the next read ahead.
    void Adopt(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& into);

    // The byte at `x` (below Size()).
    std::uint8_t At(std::uint64_t x)
    {
        return x - m_windowBegin < m_windowLength ? m_window[x - m_windowBegin] : *Uncached(x, nullptr);
    }
    // Bytes from `x` (below Size()) on, `available` (at least one) of them in one piece; valid
    // until the next call.
    const std::uint8_t* From(std::uint64_t x, std::size_t& available);

    // The first read error met by At or From (which then give zeros), empty if none.
    const std::string& ReadError() const { return m_readError; }

private:
    ByteSource(int fd, std::uint64_t size, std::string path);
    const std::uint8_t* Uncached(std::uint64_t x, std::size_t* available);
    bool ReadFully(std::uint64_t offset, std::uint8_t* buffer, std::size_t length);

    struct Block
    {
        std::uint64_t begin = UINT64_MAX;
        std::size_t length = 0;
        std::uint64_t lastUse = 0;
        std::vector<std::uint8_t> bytes;
    };

    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::string m_path;
    const std::uint8_t* m_window = nullptr;
    std::uint64_t m_windowBegin = 0;
    std::uint64_t m_windowLength = 0;
    std::vector<std::uint8_t> m_windowBytes;
    std::array<Block, 4> m_blocks;
    std::uint64_t m_uses = 0;
    std::string m_readError;
    std::uint8_t m_zeros[8] = {};
};

} // namespace autopatcher

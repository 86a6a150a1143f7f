#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "autopatcher/support/Bytes.h"

namespace autopatcher {

// Payload pieces of one size, kept for reuse: a server sending gigabytes would otherwise
// allocate, zero and fault in every piece it reads. Holds at most `keep` spare pieces.
class BufferPool
{
public:
    BufferPool(std::size_t pieceBytes, std::size_t keep) : m_pieceBytes(pieceBytes), m_keep(keep) {}

    // A buffer of `bytes` (at most a piece); its contents are whatever it held before.
    Bytes Take(std::size_t bytes);
    // Takes back a buffer that came from Take; others are simply freed.
    void Give(Bytes buffer);

private:
    const std::size_t m_pieceBytes;
    const std::size_t m_keep;
    std::mutex m_mutex; // guards m_spare
    std::vector<Bytes> m_spare;
};

} // namespace autopatcher

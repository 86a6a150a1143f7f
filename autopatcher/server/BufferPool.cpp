#include "autopatcher/server/BufferPool.h"

namespace autopatcher {

Bytes BufferPool::Take(std::size_t bytes)
{
    // A small read gets a buffer its size: a whole piece would hold far more memory than the
    // bytes it carries (and the read-ahead counts bytes).
    if (bytes < m_pieceBytes / 2)
        return Bytes(bytes);
    Bytes buffer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spare.empty()) {
            buffer = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    if (buffer.capacity() < m_pieceBytes)
        buffer.reserve(m_pieceBytes);
    // Growing within the capacity fills only the new part; a spare is kept at full size.
    buffer.resize(bytes);
    return buffer;
}

void BufferPool::Give(Bytes buffer)
{
    if (buffer.capacity() != m_pieceBytes)
        return;
    buffer.resize(m_pieceBytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.size() < m_keep)
        m_spare.push_back(std::move(buffer));
}

} // namespace autopatcher

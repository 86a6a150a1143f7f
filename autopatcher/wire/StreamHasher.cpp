#include "autopatcher/wire/StreamHasher.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "autopatcher/wire/RakNetHash.h"

namespace autopatcher {

namespace {
constexpr std::size_t kBlock = 65536;

std::uint32_t HashBlock(const std::uint8_t* data, std::size_t length, std::uint32_t seed)
{
    return RakNetHash::Block(data, length, seed);
}
} // namespace

StreamHasher::StreamHasher(std::uint32_t totalLength) : m_hash(totalLength) {}

void StreamHasher::Update(const std::uint8_t* data, std::size_t length)
{
    if (!m_pending.empty()) {
        // A block is gathered here only when pieces do not end on block bounds; most files come
        // whole, and a block's worth of memory for each was a large allocation per file.
        if (m_pending.capacity() < kBlock)
            m_pending.reserve(kBlock);
        const std::size_t take = std::min(length, kBlock - m_pending.size());
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        length -= take;
        if (m_pending.size() < kBlock)
            return;
        m_hash = HashBlock(m_pending.data(), kBlock, m_hash);
        m_pending.clear();
    }
    while (length >= kBlock) {
        m_hash = HashBlock(data, kBlock, m_hash);
        data += kBlock;
        length -= kBlock;
    }
    m_pending.assign(data, data + length);
}

std::uint32_t StreamHasher::Final()
{
    if (!m_pending.empty())
        m_hash = HashBlock(m_pending.data(), m_pending.size(), m_hash);
    m_pending.clear();
    return m_hash;
}

std::uint32_t StreamHasher::Hash(const std::uint8_t* data, std::size_t length)
{
    StreamHasher hasher(static_cast<std::uint32_t>(length));
    hasher.Update(data, length);
    return hasher.Final();
}

bool StreamHasher::HashFile(int fd, std::uint64_t size, std::uint32_t& hash)
{
    StreamHasher hasher(static_cast<std::uint32_t>(size));
    // No larger than the file: a check of 100,000 small files would zero a megabyte for each.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16 * kBlock)));
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        hasher.Update(buffer.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    hash = hasher.Final();
    return true;
}

} // namespace autopatcher

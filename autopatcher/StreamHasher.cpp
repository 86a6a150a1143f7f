/*
 * Computes a RakNetHash digest of data fed in pieces of any size. It chains RakNetHash::Block over
 * consecutive 64 KiB blocks, seeding the first with the total length and each later one with the
 * previous result, and a shorter last block ends the chain. Update keeps an incomplete block in
 * pending_, so the digest does not depend on how the input was split, and Final hashes that tail.
 */
#include "autopatcher/StreamHasher.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "autopatcher/RakNetHash.h"

namespace {
constexpr std::size_t kBlock = 65536;

std::uint32_t HashBlock(const std::uint8_t* data, std::size_t length, std::uint32_t seed)
{
    return RakNetHash::Block(data, length, seed);
}
} // namespace

StreamHasher::StreamHasher(std::uint32_t totalLength) : hash_(totalLength)
{
    pending_.reserve(kBlock);
}

void StreamHasher::Update(const std::uint8_t* data, std::size_t length)
{
    if (!pending_.empty()) {
        // The held block is topped up first so block edges stay at multiples of kBlock: with
        // 60,000 bytes held and 10,000 arriving, 5,536 complete it and 4,464 go on.
        const std::size_t take = std::min(length, kBlock - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        length -= take;
        if (pending_.size() < kBlock)
            return;
        hash_ = HashBlock(pending_.data(), kBlock, hash_);
        pending_.clear();
    }
    while (length >= kBlock) {
        hash_ = HashBlock(data, kBlock, hash_);
        data += kBlock;
        length -= kBlock;
    }
    pending_.assign(data, data + length);
}

std::uint32_t StreamHasher::Final()
{
    if (!pending_.empty())
        hash_ = HashBlock(pending_.data(), pending_.size(), hash_);
    pending_.clear();
    return hash_;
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
    std::vector<std::uint8_t> buffer(16 * kBlock);
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes before size is reached means the file is shorter than the size
        // given.
        if (got <= 0)
            return false;
        hasher.Update(buffer.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    hash = hasher.Final();
    return true;
}

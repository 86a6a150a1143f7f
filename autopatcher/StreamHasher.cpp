#include "autopatcher/StreamHasher.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace {
constexpr std::size_t kBlock = 65536;

std::uint32_t Get16(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}

// RakNet's byte as x86 reads a char: sign-extended.
std::uint32_t SignedByte(std::uint8_t b)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
}

// One round of RakNet's SuperFastHashIncremental. Written out because the core's version shifts
// a negative char (undefined behaviour) and gives other hashes where char is unsigned (ARM).
std::uint32_t HashBlock(const std::uint8_t* data, std::size_t length, std::uint32_t hash)
{
    if (length == 0)
        return 0;
    const std::size_t rest = length & 3;
    for (std::size_t n = length >> 2; n > 0; --n, data += 4) {
        hash += Get16(data);
        const std::uint32_t tmp = (Get16(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }
    switch (rest) {
    case 3:
        hash += Get16(data);
        hash ^= hash << 16;
        hash ^= SignedByte(data[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += Get16(data);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += SignedByte(data[0]);
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    default:
        break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}
} // namespace

StreamHasher::StreamHasher(std::uint32_t totalLength) : hash_(totalLength)
{
    pending_.reserve(kBlock);
}

void StreamHasher::Update(const std::uint8_t* data, std::size_t length)
{
    if (!pending_.empty()) {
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
        if (got <= 0)
            return false;
        hasher.Update(buffer.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    hash = hasher.Final();
    return true;
}

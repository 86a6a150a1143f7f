/*
 * Computes RakNet's file hash. Of seeds the value with the content length and passes it through
 * Block once for each 64 KiB block. Block runs SuperFastHash over that block, taking the 1 to 3
 * tail bytes as signed x86 chars.
 */
#include "autopatcher/wire/RakNetHash.h"

#include <algorithm>

namespace autopatcher {

namespace {

std::uint32_t Get16(const std::uint8_t* p)
{
    // Little-endian: the bytes 34 12 give 0x1234.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

// The value x86 gives a `char` holding this byte.
std::uint32_t SignedByte(std::uint8_t b)
{
    // 0xFF gives 0xFFFFFFFF, and 0x7F stays 0x7F.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
}

} // namespace

std::uint32_t RakNetHash::Block(const std::uint8_t* data, std::size_t length, std::uint32_t seed)
{
    if (length == 0 || data == nullptr)
        return 0;
    std::uint32_t hash = seed;
    // The loop takes 4 bytes per round, and the switch mixes in the 1 to 3 bytes left over.
    const std::size_t rem = length & 3;
    for (std::size_t n = length >> 2; n > 0; --n, data += 4) {
        hash += Get16(data);
        const std::uint32_t tmp = (Get16(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }
    switch (rem) {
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
    // A final round of shifts mixes the bits of the whole block.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

std::uint32_t RakNetHash::Of(const std::uint8_t* data, std::size_t length)
{
    // The length is truncated to 32 bits. 150000 bytes become blocks of 65536, 65536 and 18928,
    // each seeded with the result of the one before.
    std::uint32_t hash = static_cast<std::uint32_t>(length);
    for (std::size_t off = 0; off < length; off += kBlockBytes)
        hash = Block(data + off, std::min(kBlockBytes, length - off), hash);
    return hash;
}

} // namespace autopatcher

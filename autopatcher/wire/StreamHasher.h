#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace autopatcher {

// RakNet's file hash (SuperFastHash run over 64 KiB blocks, seeded with the total length) computed
// over data that arrives in pieces of any size, so files are hashed while they stream to disk.
class StreamHasher
{
public:
    explicit StreamHasher(std::uint32_t totalLength);
    void Update(const std::uint8_t* data, std::size_t length);
    // The hash of everything given so far; call once, after the last piece.
    std::uint32_t Final();

    static std::uint32_t Hash(const std::uint8_t* data, std::size_t length);
    // Hashes a whole open file from its start; false on a read error.
    static bool HashFile(int fd, std::uint64_t size, std::uint32_t& hash);

private:
    std::uint32_t m_hash;
    std::vector<std::uint8_t> m_pending;
};

} // namespace autopatcher

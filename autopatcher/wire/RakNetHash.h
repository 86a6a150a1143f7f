#pragma once

#include <cstddef>
#include <cstdint>

namespace autopatcher {

// RakNet's file hash round (SuperFastHash on one block, seeded with the running value) as x86
// computes it. Written out because the core's function shifts negative values (undefined
// behaviour, which the sanitizer builds stop on) and reads the tail bytes as plain `char`, so it
// gives other results where `char` is unsigned; here the tail bytes are sign-extended explicitly.
class RakNetHash
{
public:
    static constexpr std::size_t kBlockBytes = 65536;

    // One block (at most kBlockBytes); an empty block gives 0, as the core's function does.
    static std::uint32_t Block(const std::uint8_t* data, std::size_t length, std::uint32_t seed);
    // A whole content: blocks of 64 KiB chained from the total length.
    static std::uint32_t Of(const std::uint8_t* data, std::size_t length);
};

} // namespace autopatcher

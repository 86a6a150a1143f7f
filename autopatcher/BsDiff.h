#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// Creates BSDIFF40 patches (bsdiff 4.3: a 32-byte header and three bzip2 streams), the format
// RakNet's client and Debian's bspatch apply. The suffix array comes from libdivsufsort; the
// match search and the control/diff/extra split follow bsdiff 4.3, since no Debian library
// creates these patches (only the bsdiff program).
class BsDiff
{
public:
    // Whole-memory inputs; sizes up to 2 GiB - 1 (the suffix array uses 32-bit indexes).
    static platform::Result<std::vector<std::uint8_t>> Create(std::span<const std::uint8_t> oldData,
                                                              std::span<const std::uint8_t> newData);
};

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/Result.h"

namespace autopatcher {

// Applies a BSDIFF40 patch (bsdiff 4.x: a 32-byte header, then three bzip2 streams) as a stream:
// the old file is read piece by piece through `readOld`, the new content leaves in pieces through
// `writeNew`, so neither file is held in memory. Every length in the patch is checked against the
// header and the regions before it is used; a malformed or truncated patch fails with a reason.
// Hand-written because no Debian library applies bsdiff patches (only the bspatch program).
class PatchApplier
{
public:
    // Reads `length` bytes of the old file at `offset` into `buffer`; false on a read error.
    using OldReader = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t length)>;
    // Takes the next piece of the new file; false stops the patch (a write error).
    using NewWriter = std::function<bool(const std::uint8_t* data, std::size_t length)>;

    // The new file's size from the header, or false when the header is not a BSDIFF40 header.
    static bool ReadNewSize(std::span<const std::uint8_t> patch, std::uint64_t& newSize);

    static platform::Status Apply(std::span<const std::uint8_t> patch, std::uint64_t oldSize,
                                  const OldReader& readOld, const NewWriter& writeNew);
};

} // namespace autopatcher

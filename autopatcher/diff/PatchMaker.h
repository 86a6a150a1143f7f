#pragma once

#include <cstdint>
#include <string>

#include "platform/Result.h"

namespace autopatcher {

// The one way publications make patches (BSDIFF40, which RakNet's client and ours apply), so the
// patch maker behind it can change without touching the publishers.
class PatchMaker
{
public:
    // Patches are made in windows, so memory does not bound the size; the wire does: a list entry's
    // data length above 2,000,000,000 bytes is refused by the receiving side, and a kept patch is
    // always smaller than its new file.
    static constexpr std::uint64_t kMaxInput = 2'000'000'000ull;

    // Whether a patch from an old content of `oldSize` bytes to the file at `newPath` is worth
    // making: both within kMaxInput, the new one not empty, and an old content far smaller than
    // the new one only when the new one compresses (such a patch pays by compression alone).
    static bool WorthTrying(std::uint64_t oldSize, const std::string& newPath, std::uint64_t newSize);
    // Writes a patch that turns the file at `oldPath` into the file at `newPath` to `outFd`, at its
    // offset; the compressed blocks wait in unnamed files in `spoolDirectory` until they are done.
    static platform::Status Write(const std::string& oldPath, const std::string& newPath, int outFd,
                                  const std::string& spoolDirectory);
};

} // namespace autopatcher

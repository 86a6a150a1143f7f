#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "autopatcher/patch/PatchApplier.h"

// Input: one byte giving the old file's length in KiB, the old file, then the patch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t oldSize = std::min<std::size_t>(std::size_t{data[0]} * 64, size - 1);
    const std::uint8_t* old = data + 1;
    const std::span<const std::uint8_t> patch(data + 1 + oldSize, size - 1 - oldSize);
    std::uint64_t newSize = 0;
    // The client only applies a patch whose result has the listed size; keep runs short alike.
    if (autopatcher::PatchApplier::ReadNewSize(patch, newSize) && newSize > (1u << 20))
        return 0;
    std::uint64_t written = 0;
    // Only the bounds matter here: a malformed patch failing is the expected outcome.
    (void)autopatcher::PatchApplier::Apply(
        patch, oldSize,
        [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            if (offset > oldSize || length > oldSize - offset)
                __builtin_trap(); // the applier must only ask for bytes of the old file
            std::memcpy(buffer, old + offset, length);
            return true;
        },
        [&](const std::uint8_t*, std::size_t length) {
            written += length;
            if (written > newSize)
                __builtin_trap(); // never more than the header promised
            return true;
        });
    return 0;
}

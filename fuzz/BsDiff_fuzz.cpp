#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "autopatcher/diff/BsDiff.h"
#include "autopatcher/patch/PatchApplier.h"

// Input: two bytes giving the old file's length, the old file, then the new file. Windows are tiny
// so that short inputs cross many of them; every patch must give the new file back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t oldSize = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    const std::span<const std::uint8_t> old(data + 2, oldSize);
    const std::span<const std::uint8_t> fresh(data + 2 + oldSize, size - 2 - oldSize);
    const auto patch = autopatcher::BsDiff::Create(old, fresh, autopatcher::BsDiffWindows{256, 128});
    if (!patch)
        __builtin_trap(); // making a patch from memory cannot fail
    std::vector<std::uint8_t> result;
    const auto applied = autopatcher::PatchApplier::Apply(
        patch.Value(), old.size(),
        [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            std::memcpy(buffer, old.data() + offset, length);
            return true;
        },
        [&](const std::uint8_t* bytes, std::size_t length) {
            result.insert(result.end(), bytes, bytes + length);
            return true;
        });
    if (!applied || result.size() != fresh.size() || !std::equal(result.begin(), result.end(), fresh.begin()))
        __builtin_trap(); // the patch must give the new file byte for byte
    return 0;
}

/*
 * Tests PatchApplier on patches made by the bsdiff program through TreeServer::MakePatch: several
 * old/new pairs must round-trip, and malformed patches must fail with a message. Apply backs the
 * applier's callbacks with strings: reads serve ranges of `old` and refuse anything past its end,
 * and writes append to `output`.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "TreeServer.h"
#include "autopatcher/PatchApplier.h"

using namespace autopatcher;

namespace {

using clienttest::RandomBytes;

struct Applied
{
    platform::Status result;
    std::string output;
};

Applied Apply(const std::string& patch, const std::string& old)
{
    Applied a;
    a.result = PatchApplier::Apply(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()),
        old.size(),
        [&old](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            // A read past the end returns false and does not copy: old of 5000 with offset 4990
            // and length 20 fails.
            if (offset + length > old.size())
                return false;
            std::copy(old.begin() + static_cast<long>(offset),
                      old.begin() + static_cast<long>(offset + length), buffer);
            return true;
        },
        [&a](const std::uint8_t* data, std::size_t length) {
            a.output.append(reinterpret_cast<const char*>(data), length);
            return true;
        });
    return a;
}

// Patches made by Debian's bsdiff from old to new reproduce new exactly.
TEST(PatchApplier, ReproducesWhatBsdiffEncoded)
{
    // 3 MiB of seeded random bytes, which neither compress nor match themselves by chance.
    const std::string random = RandomBytes(3 << 20, 11);
    std::string edited = random;
    // Each edit overwrites 16 bytes with 16, so the size stays the same.
    edited.replace(1000, 16, "sixteen changed!");
    edited.replace(2000000, 16, "sixteen changed!");
    // Keeps the first MiB, drops the second, keeps the third, and adds a prefix: both an insertion
    // and a removal.
    std::string shifted = "inserted at the front " + random.substr(0, 1 << 20) + random.substr(2 << 20);
    const std::string text(200000, 'a');
    struct Pair
    {
        const char* name;
        std::string old, next;
    } pairs[] = {
        {"edits", random, edited},
        {"insert_and_cut", random, shifted},
        {"grow_from_one_byte", "x", text},
        {"shrink_to_one_byte", text, "y"},
        {"unrelated", RandomBytes(100000, 12), RandomBytes(150000, 13)},
    };
    for (const Pair& p : pairs) {
        const std::string patch = TreeServer::MakePatch(p.old, p.next);
        // An empty patch means bsdiff failed or could not be run.
        ASSERT_FALSE(patch.empty()) << p.name;
        const Applied a = Apply(patch, p.old);
        EXPECT_TRUE(a.result.Ok()) << p.name << ": " << a.result.Message();
        EXPECT_TRUE(a.output == p.next) << p.name;
        std::uint64_t size = 0;
        // The new size declared in the patch header must equal the real output size.
        EXPECT_TRUE(PatchApplier::ReadNewSize(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()),
            size));
        EXPECT_EQ(size, p.next.size()) << p.name;
    }
}

// Encodes the header's 8-byte numbers: the magnitude little-endian, with the sign in the top bit
// of the last byte. Example: -5 becomes 05 00 00 00 00 00 00 80.
std::string Number(std::int64_t v)
{
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
    if (v < 0)
        out[7] = static_cast<char>(out[7] | 0x80);
    return out;
}

// Malformed patches fail with a reason instead of reading or writing out of bounds.
TEST(PatchApplier, RejectsMalformedPatches)
{
    const std::string old = RandomBytes(5000, 14);
    std::string next = old;
    next[100] = 'x';
    const std::string good = TreeServer::MakePatch(old, next);
    // Byte 40 must exist, past the 32-byte header, for the corruption below.
    ASSERT_GT(good.size(), 40u);
    std::string truncated = good.substr(0, good.size() - 10);
    std::string corrupt = good;
    // Flips a byte inside the compressed data that follows the header.
    corrupt[40] = static_cast<char>(corrupt[40] ^ 0xff);
    std::string longControl = good;
    // Offsets 8, 16 and 24 hold the control length, diff length and new size; each is overwritten
    // with a lie.
    longControl.replace(8, 8, Number(1 << 30));
    std::string negativeDiff = good;
    negativeDiff.replace(16, 8, Number(-5));
    std::string biggerNewSize = good;
    biggerNewSize.replace(24, 8, Number(static_cast<std::int64_t>(next.size()) + 100));
    // In order: empty, short magic, header of zeros, header alone, truncated body, corrupt data,
    // then the three forged header fields.
    const std::string cases[] = {
        "",
        "BSDIFF4",
        "BSDIFF41" + std::string(24, '\0'),
        good.substr(0, 32),
        truncated,
        corrupt,
        longControl,
        negativeDiff,
        biggerNewSize,
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Applied a = Apply(cases[i], old);
        ASSERT_FALSE(a.result.Ok()) << "case " << i;
        EXPECT_FALSE(a.result.Message().empty()) << "case " << i;
    }
}

} // namespace

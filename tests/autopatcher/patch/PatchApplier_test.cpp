/*
 * Tests PatchApplier against bsdiff-format patches of three kinds: real ones from
 * TreeServer::MakePatch, hand-built ones whose control, diff and extra blocks are compressed here
 * with libbz2, and good patches with bytes mutated. Apply runs the applier over an in-memory old
 * file and gathers everything it writes into one string, so each test checks only a status and an
 * output. HandMadePatch lays out the 32-byte header ("BSDIFF40", control length, diff length, new
 * size) followed by the three bzip2 streams, with Number encoding each field. Every test case runs
 * independently and builds its own patch.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <bzlib.h>
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "TreeServer.h"
#include "autopatcher/patch/PatchApplier.h"

using namespace autopatcher;

namespace {

using clienttest::RandomBytes;

// The outcome of one Apply call: the applier's status, and every byte it wrote, joined in the
// order written.
struct Applied
{
    platform::Status result;
    std::string output;
};

// The old-file reader refuses any request that reaches past the end of `old`, and copies nothing
// in that case. The writer appends each piece to `output` and never fails.
Applied Apply(const std::string& patch, const std::string& old)
{
    Applied a;
    a.result = PatchApplier::Apply(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()),
        old.size(),
        [&old](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            // For example, with an 8-byte old file, offset 6 and length 4 reach 10, which is past
            // 8, so the read is refused.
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
    // 3 << 20 is 3,145,728 bytes. Both edits replace 16 bytes with a 16-byte phrase, so `edited`
    // keeps the old length.
    const std::string random = RandomBytes(3 << 20, 11);
    std::string edited = random;
    edited.replace(1000, 16, "sixteen changed!");
    edited.replace(2000000, 16, "sixteen changed!");
    // This keeps the first MiB, drops the second MiB and keeps the rest, then adds a 22-byte
    // prefix: 22 + 2,097,152 bytes in all.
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
        // An empty patch means MakePatch failed, so the remaining checks for this pair would be
        // meaningless.
        const std::string patch = TreeServer::MakePatch(p.old, p.next);
        ASSERT_FALSE(patch.empty()) << p.name;
        const Applied a = Apply(patch, p.old);
        EXPECT_TRUE(a.result.Ok()) << p.name << ": " << a.result.Message();
        EXPECT_TRUE(a.output == p.next) << p.name;
        // ReadNewSize reads only the header, so its value must equal the length the full apply
        // produced.
        std::uint64_t size = 0;
        EXPECT_TRUE(PatchApplier::ReadNewSize(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()),
            size));
        EXPECT_EQ(size, p.next.size()) << p.name;
    }
}

// bsdiff's number encoding: the magnitude is stored as 8 little-endian bytes, and the sign is the
// top bit of the last byte. For example, -3 becomes 03 00 00 00 00 00 00 83, and 1 << 30 becomes
// 00 00 00 40 00 00 00 00.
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

// Compresses at block size 9, with room for input that does not shrink plus fixed overhead.
// Returns an empty string if libbz2 fails.
std::string Compressed(const std::string& data)
{
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    unsigned int length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(length);
    return out;
}

// One control entry. `add` bytes of the diff block are added to old bytes. `copy` bytes are then
// taken from the extra block. `seek` then moves the old position, possibly backwards.
struct Triple
{
    std::int64_t add, copy, seek;
};

// A patch written by hand, for control blocks bsdiff itself would not write.
std::string HandMadePatch(const std::vector<Triple>& triples, const std::string& diff,
                          const std::string& extra, std::int64_t newSize)
{
    // Each triple becomes 24 bytes of control block.
    std::string control;
    for (const Triple& t : triples)
        control += Number(t.add) + Number(t.copy) + Number(t.seek);
    const std::string c = Compressed(control), d = Compressed(diff), e = Compressed(extra);
    // The extra stream's length is not stored in the header. The extra stream is whatever follows
    // the diff stream.
    return "BSDIFF40" + Number(static_cast<std::int64_t>(c.size())) +
           Number(static_cast<std::int64_t>(d.size())) + Number(newSize) + c + d + e;
}

// Where the control block points the old position before or past the old file, those old bytes
// count as zero: the diff bytes themselves are the new bytes.
TEST(PatchApplier, OldBytesOutsideTheOldFileCountAsZero)
{
    // Every case adds eight 1-bytes to old bytes. Inside the file, A+1 gives B. Outside it, 0+1
    // gives \1. For example, "running_past_its_end" seeks to 5: F, G and H become G, H and I, and
    // the five bytes past the end become \1.
    const std::string old = "ABCDEFGH";
    const std::string ones(8, '\1');
    const struct
    {
        const char* name;
        std::vector<Triple> triples;
        std::string expected;
    } cases[] = {
        {"inside", {{8, 0, 0}}, "BCDEFGHI"},
        {"starting_before_the_old_file", {{0, 0, -3}, {8, 0, 0}}, "\1\1\1BCDEF"},
        {"running_past_its_end", {{0, 0, 5}, {8, 0, 0}}, "GHI\1\1\1\1\1"},
        {"wholly_past_its_end", {{0, 0, 20}, {8, 0, 0}}, ones},
        {"wholly_before_it", {{0, 0, -20}, {8, 0, 0}}, ones},
    };
    // No extra bytes are used, and the new size is always 8.
    for (const auto& c : cases) {
        const std::string patch = HandMadePatch(c.triples, ones, "", 8);
        const Applied a = Apply(patch, old);
        EXPECT_TRUE(a.result.Ok()) << c.name << ": " << a.result.Message();
        EXPECT_EQ(a.output, c.expected) << c.name;
    }
}

// A patch whose regions hold more than the new file uses is refused: what was written would not be
// what the patch's maker meant. Small and large files take different reading paths.
TEST(PatchApplier, RejectsRegionsLongerThanTheNewFile)
{
    // Each case gives one region more bytes than the single triple uses, except "exact", which
    // must succeed.
    const struct
    {
        const char* name;
        std::size_t diffExtra, extraExtra, triplesExtra;
    } cases[] = {
        {"exact", 0, 0, 0},
        {"diff_longer", 10, 0, 0},
        {"extra_longer", 0, 1, 0},
        {"control_longer", 0, 0, 1},
    };
    // 8 bytes and 2 MiB (2 << 20), so that both the small-file and large-file reading paths are
    // covered.
    for (const std::size_t size : {std::size_t{8}, std::size_t{2} << 20}) {
        const std::string old(size, 'o');
        for (const auto& c : cases) {
            // Half of the new file comes from diff plus old, and half comes from extra. The
            // appended zero triples add control entries that write nothing, yet they still count
            // as an overlong control block.
            std::vector<Triple> triples{
                {static_cast<std::int64_t>(size / 2), static_cast<std::int64_t>(size / 2), 0}};
            triples.resize(1 + c.triplesExtra, Triple{0, 0, 0});
            const std::string patch =
                HandMadePatch(triples, std::string(size / 2 + c.diffExtra, '\0'),
                              std::string(size / 2 + c.extraExtra, 'e'), static_cast<std::int64_t>(size));
            const Applied a = Apply(patch, old);
            // Only the case with no surplus in any region may succeed.
            EXPECT_EQ(a.result.Ok(), c.diffExtra + c.extraExtra + c.triplesExtra == 0)
                << size << " " << c.name;
            if (a.result.Ok()) {
                // The diff block is all zeros, so the first half is old's 'o' bytes unchanged. The
                // second half is extra's 'e' bytes.
                EXPECT_EQ(a.output, std::string(size / 2, 'o') + std::string(size / 2, 'e'))
                    << size << " " << c.name;
            }
        }
    }
}

// Malformed patches fail with a reason instead of reading or writing out of bounds, both for a
// small file (regions read on the calling thread) and a large one (regions read ahead on threads).
TEST(PatchApplier, RejectsMalformedPatches)
{
    using Mutation = std::string (*)(const std::string& good, std::size_t newSize);
    // Each mutation turns the working patch into a broken one. Some mutations need the new file's
    // length to forge the header's size field.
    const struct
    {
        const char* name;
        Mutation mutate;
    } mutations[] = {
        {"empty", [](const std::string&, std::size_t) { return std::string(); }},
        {"short_magic", [](const std::string&, std::size_t) { return std::string("BSDIFF4"); }},
        {"wrong_magic", [](const std::string&, std::size_t) { return "BSDIFF41" + std::string(24, '\0'); }},
        {"header_only", [](const std::string& good, std::size_t) { return good.substr(0, 32); }},
        {"truncated", [](const std::string& good, std::size_t) { return good.substr(0, good.size() - 10); }},
        {"control_corrupt",
         [](const std::string& good, std::size_t) {
             std::string p = good;
             // Offset 40 is 8 bytes into the control stream, which starts right after the 32-byte
             // header.
             p[40] = static_cast<char>(p[40] ^ 0xff);
             return p;
         }},
        {"diff_corrupt",
         [](const std::string& good, std::size_t) {
             std::string p = good;
             // The diff stream starts after the header and the control stream. This reads only the
             // low two bytes of the control length, so it expects a control stream under 65,536
             // bytes. The `& 0xff` undoes sign extension of char. For example, bytes 0x5a and 0x01
             // give 32 + 90 + 256 = 378.
             const std::size_t diffAt = 32 + static_cast<std::size_t>(p[8] & 0xff) + 256 * (p[9] & 0xff);
             p[diffAt + 20] = static_cast<char>(p[diffAt + 20] ^ 0x55);
             return p;
         }},
        {"control_length_too_big",
         [](const std::string& good, std::size_t) {
             std::string p = good;
             // The control length field sits at bytes 8..15, the diff length at 16..23, and the
             // new size at 24..31.
             return p.replace(8, 8, Number(1 << 30));
         }},
        {"diff_length_negative",
         [](const std::string& good, std::size_t) {
             std::string p = good;
             return p.replace(16, 8, Number(-5));
         }},
        {"new_size_bigger_than_the_streams",
         [](const std::string& good, std::size_t newSize) {
             std::string p = good;
             return p.replace(24, 8, Number(static_cast<std::int64_t>(newSize) + 100));
         }},
        {"new_size_smaller_than_the_streams",
         [](const std::string& good, std::size_t newSize) {
             std::string p = good;
             return p.replace(24, 8, Number(static_cast<std::int64_t>(newSize) - 1));
         }},
    };
    const struct
    {
        const char* name;
        std::size_t size;
    } sizes[] = {{"small", 5000}, {"large", 3 << 20}};
    for (const auto& size : sizes) {
        const std::string old = RandomBytes(size.size, 14);
        std::string next = old;
        // Two one-byte changes far apart, so the patch's control block holds several entries.
        next[100] = 'x';
        next[size.size - 100] = 'y';
        const std::string good = TreeServer::MakePatch(old, next);
        // The size check keeps the fixed offsets used by the mutations (up to 40) inside the
        // patch.
        ASSERT_GT(good.size(), 60u);
        // The unmutated patch must apply, so any later failure comes from the mutation alone.
        ASSERT_TRUE(Apply(good, old).result.Ok()) << size.name;
        for (const auto& m : mutations) {
            const Applied a = Apply(m.mutate(good, next.size()), old);
            EXPECT_FALSE(a.result.Ok()) << size.name << " " << m.name;
            if (!a.result.Ok()) {
                EXPECT_FALSE(a.result.Message().empty()) << size.name << " " << m.name;
            }
        }
    }
}

} // namespace

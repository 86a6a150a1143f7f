/*
 * Tests the order in which FilePusher hands out files and the header's byte total. Steps builds
 * files of the given lengths with a chunk size of 10 and calls Step until Complete. It renders
 * each step's pushes compactly, so each case compares a single string. The cases expect small
 * files to go whole in a shared step, files over a chunk to go in chunked pushes, and the last two
 * files to always go as pushes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/FilePusher.h"

using autopatcher::FilePusher;
using autopatcher::PlannedFile;
using autopatcher::Push;

namespace {

// Every step until complete, written as "W0" (file 0 whole) or "P2@10+5!" (a push of file 2,
// offset 10, 5 bytes, the last), steps separated by " | ".
std::string Steps(const std::vector<std::uint32_t>& lengths, std::uint32_t chunk)
{
    std::vector<PlannedFile> files;
    for (std::uint32_t length : lengths)
        files.push_back(PlannedFile{"f", "c", length, 2, 0});
    FilePusher pusher(std::move(files), chunk);
    std::string out;
    // The 100-step guard stops a pusher that never completes, which then fails on a wrong string
    // instead of hanging.
    for (int guard = 0; !pusher.Complete() && guard < 100; ++guard) {
        std::vector<Push> pushes;
        pusher.Step(pushes);
        if (!out.empty())
            out += " | ";
        for (std::size_t i = 0; i < pushes.size(); ++i) {
            const Push& p = pushes[i];
            out += (i ? " " : "") + std::string(p.chunked ? "P" : "W") + std::to_string(p.file);
            if (p.chunked)
                out += "@" + std::to_string(p.offset) + "+" + std::to_string(p.length) + (p.done ? "!" : "");
        }
    }
    return out;
}

TEST(FilePusher, StepsAreTheOrderRakNetSendsIn)
{
    const struct
    {
        const char* name;
        std::vector<std::uint32_t> lengths;
        const char* steps;
    } cases[] = {
        {"one small file goes as a push", {3}, "P0@0+3!"},
        {"the last two always go as pushes", {3, 3, 3, 3}, "W0 W1 P2@0+3! | P3@0+3!"},
        {"a large file in chunks", {25}, "P0@0+10 | P0@10+10 | P0@20+5!"},
        {"empty files", {0, 0, 0}, "W0 P1@0+0! | P2@0+0!"},
        {"whole files stop at a chunk's worth", {6, 6, 6, 6, 6}, "W0 W1 P2@0+6! | P3@0+6! | P4@0+6!"},
        {"a file of exactly one chunk goes whole", {10, 1, 1}, "W0 P1@0+1! | P2@0+1!"},
        {"one byte over a chunk", {11, 1}, "P0@0+10 | P0@10+1! | P1@0+1!"},
        {"large file, then small ones",
         {25, 1, 1, 1},
         "P0@0+10 | P0@10+10 | P0@20+5! | W1 P2@0+1! | P3@0+1!"},
        {"nothing to send", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a chunk of 10, 25 bytes split as 10, 10 and 5, and a file of exactly 10 counts as
        // one chunk.
        EXPECT_EQ(Steps(c.lengths, 10), c.steps);
    }
}

// The header's total is an unsigned 32-bit sum, as RakNet's.
TEST(FilePusher, TotalWrapsLikeRakNets)
{
    // 0xFFFFFFFF plus 2 is 0x100000001, which truncates to 1 in 32 bits.
    FilePusher pusher({PlannedFile{"a", "a", 0xFFFFFFFFu, 2, 0}, PlannedFile{"b", "b", 2, 2, 0}}, 10);
    EXPECT_EQ(pusher.TotalBytes(), 1u);
}

} // namespace

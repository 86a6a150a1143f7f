#include <string>

#include <gtest/gtest.h>

#include "PatchInputs.h"
#include "autopatcher/diff/BsDiff.h"

using namespace autopatcher;

namespace {

using namespace patchinputs;

// The next windows are sorted on threads of their own while the scan goes on (this test also runs
// under ThreadSanitizer): the patch is the one made a window at a time, also where segments are
// short enough for a long match to skip one whole, so that the windows planned after it may be
// judged from another window than the one the scan has.
TEST(BsDiffSortAhead, MakesThePatchMadeWithoutIt)
{
    const std::size_t K = 1024;
    const Bytes base = Random(48 * K, 41);
    Bytes edited = base;
    for (std::size_t at = 100; at < edited.size(); at += 5 * K)
        edited[at] ^= 0x33;
    const struct
    {
        const char* name;
        Bytes newData;
    } cases[] = {
        {"identical", base},
        {"grows across a window boundary",
         Join({Cut(base, 0, 7 * K), Random(3000, 42), Cut(base, 7 * K, 41 * K)})},
        {"halves swapped", Join({Cut(base, 24 * K, 24 * K), Cut(base, 0, 24 * K)})},
        {"a byte changed in every segment", edited},
        {"block moved from the start to the end",
         Join({Cut(base, 0, 2 * K), Cut(base, 10 * K, 38 * K), Cut(base, 2 * K, 8 * K)})},
    };
    const BsDiffWindows windowSizes[] = {{8 * K, 4 * K}, {4 * K, 12 * K}};
    for (const auto& c : cases) {
        for (const BsDiffWindows& sizes : windowSizes) {
            BsDiffWindows inTurn = sizes;
            inTurn.sortAhead = BsDiffWindows::SortAhead::Never;
            const auto expected = BsDiff::Create(base, c.newData, inTurn);
            ASSERT_TRUE(expected.Ok());
            for (const unsigned depth : {1u, 3u}) {
                SCOPED_TRACE(std::string(c.name) + ", segments of " + std::to_string(sizes.segmentBytes) +
                             ", " + std::to_string(depth) + " ahead");
                BsDiffWindows ahead = sizes;
                ahead.sortAhead = BsDiffWindows::SortAhead::Always;
                ahead.aheadWindows = depth;
                const auto made = BsDiff::Create(base, c.newData, ahead);
                ASSERT_TRUE(made.Ok());
                EXPECT_EQ(made.Value(), expected.Value());
            }
        }
    }
}

} // namespace

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PatchInputs.h"
#include "autopatcher/diff/AnchorIndex.h"
#include "autopatcher/support/ByteSource.h"

using namespace autopatcher;

namespace {

using namespace patchinputs;

constexpr std::size_t K = 1024;

AnchorIndex Indexed(const Bytes& old)
{
    ByteSource source(old);
    AnchorIndex index;
    EXPECT_TRUE(index.Build(source).Ok());
    return index;
}

std::vector<AnchorIndex::Hit> FindAll(const AnchorIndex& index, const Bytes& fresh)
{
    std::vector<AnchorIndex::Hit> hits;
    index.Find(fresh.data(), 0, 0, fresh.size(), hits);
    return hits;
}

// A stretch of the new file: old bytes from `oldFrom`, or new random bytes.
struct Piece
{
    std::size_t length;
    bool fromOld;
    std::size_t oldFrom;
};

// An anchor of new bytes names the old place its content came from, however far it moved, and
// content the old file lacks has none.
TEST(AnchorIndex, HitsNameWhereContentCameFrom)
{
    const Bytes old = Random(64 * K, 1);
    const struct
    {
        const char* name;
        std::vector<Piece> pieces;
    } rows[] = {
        {"identical", {{64 * K, true, 0}}},
        {"a block moved to the front", {{16 * K, true, 40 * K}, {40 * K, true, 0}, {8 * K, true, 56 * K}}},
        {"new bytes between old ones", {{20 * K, true, 0}, {6 * K, false, 0}, {30 * K, true, 34 * K}}},
        {"a block twice", {{10 * K, true, 5 * K}, {10 * K, true, 5 * K}}},
        {"nothing in common", {{64 * K, false, 0}}},
    };
    const AnchorIndex index = Indexed(old);
    ASSERT_FALSE(index.Empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes fresh;
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            const Piece& piece = row.pieces[i];
            starts.push_back(fresh.size());
            const Bytes bytes = piece.fromOld ? Cut(old, piece.oldFrom, piece.length)
                                              : Random(piece.length, 100 + static_cast<unsigned>(i));
            fresh.insert(fresh.end(), bytes.begin(), bytes.end());
        }
        const auto hits = FindAll(index, fresh);
        std::vector<std::size_t> hitsPerPiece(row.pieces.size());
        for (const AnchorIndex::Hit& hit : hits) {
            const std::size_t i = static_cast<std::size_t>(
                std::upper_bound(starts.begin(), starts.end(), hit.newPos) - starts.begin() - 1);
            const Piece& piece = row.pieces[i];
            ASSERT_TRUE(piece.fromOld) << "a hit in new bytes at " << hit.newPos;
            // Only an anchor whose hashed bytes lie within the piece names its origin.
            ASSERT_GE(hit.newPos, starts[i] + AnchorIndex::kHashBytes - 1);
            EXPECT_EQ(hit.oldPos, piece.oldFrom + (hit.newPos - starts[i])) << "at " << hit.newPos;
            ++hitsPerPiece[i];
        }
        EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                                   [](const auto& a, const auto& b) { return a.newPos < b.newPos; }));
        // About one anchor in 256 bytes.
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            if (row.pieces[i].fromOld) {
                EXPECT_GE(hitsPerPiece[i], row.pieces[i].length / 1024) << "piece " << i;
            }
        }
    }
}

// Content repeated many times in the old file is kept at its first few places only, so padding and
// tables do not fill the index; each of them serves as well.
TEST(AnchorIndex, RepeatedContentKeepsItsFirstPlaces)
{
    const Bytes block = Random(4 * K, 2);
    Bytes old;
    std::vector<std::size_t> copies;
    for (unsigned i = 0; i < 7; ++i) {
        const Bytes gap = Random(300 + i, 10 + i);
        old.insert(old.end(), gap.begin(), gap.end());
        copies.push_back(old.size());
        old.insert(old.end(), block.begin(), block.end());
    }
    const auto hits = FindAll(Indexed(old), block);
    ASSERT_FALSE(hits.empty());
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t j = i;
        std::vector<std::uint64_t> places;
        for (; j < hits.size() && hits[j].newPos == hits[i].newPos; ++j)
            places.push_back(hits[j].oldPos);
        std::sort(places.begin(), places.end());
        std::vector<std::uint64_t> expected;
        for (std::size_t copy = 0; copy < 4; ++copy)
            expected.push_back(copies[copy] + hits[i].newPos);
        EXPECT_EQ(places, expected) << "anchor at " << hits[i].newPos;
        i = j;
    }
}

// A new file searched a segment at a time, each with kHistoryBytes before it, gives the anchors
// one search of the whole file gives, also for periodic content, where an anchor depends on the
// hash of a place up to a hash's length before it.
TEST(AnchorIndex, SegmentsFindWhatTheWholeFileFinds)
{
    struct Content
    {
        std::string name;
        Bytes bytes;
    };
    std::vector<Content> contents{{"random", Random(8 * K, 3)}};
    for (unsigned period = 2; period <= 40; ++period) {
        const Bytes pattern = Random(period, 1000 + period);
        Bytes bytes(4 * K);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = pattern[i % period];
        contents.push_back({"period " + std::to_string(period), bytes});
    }
    for (const Content& content : contents) {
        SCOPED_TRACE(content.name);
        const Bytes& bytes = content.bytes;
        const AnchorIndex index = Indexed(bytes);
        const auto whole = FindAll(index, bytes);
        for (const std::size_t segment : {500u, 1000u}) {
            std::vector<AnchorIndex::Hit> joined, hits;
            for (std::size_t begin = 0; begin < bytes.size(); begin += segment) {
                const std::size_t end = std::min(begin + segment, bytes.size());
                const std::size_t from = begin - std::min<std::size_t>(begin, AnchorIndex::kHistoryBytes);
                index.Find(bytes.data() + from, from, begin, end, hits);
                joined.insert(joined.end(), hits.begin(), hits.end());
            }
            ASSERT_EQ(joined.size(), whole.size()) << "segments of " << segment;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                EXPECT_EQ(joined[i].newPos, whole[i].newPos);
                EXPECT_EQ(joined[i].oldPos, whole[i].oldPos);
            }
        }
    }
}

TEST(AnchorIndex, AnEmptyOldFileHasNoAnchors)
{
    const AnchorIndex index = Indexed({});
    EXPECT_TRUE(index.Empty());
    EXPECT_TRUE(FindAll(index, Random(4 * K, 4)).empty());
}

} // namespace

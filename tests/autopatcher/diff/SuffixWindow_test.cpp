#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "autopatcher/diff/SuffixWindow.h"

using namespace autopatcher;

namespace {

const std::uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The match a window of part of `old` finds for each target: its length, and where it starts in
// the old file. Most rows find the longest match; bsdiff's search (which the patches must repeat
// byte for byte) does not where a suffix that is a prefix of the target, cut by the stretch's end,
// stops its binary search short of a longer one.
TEST(SuffixWindow, FindsBsdiffsMatch)
{
    constexpr std::uint64_t kBegin = 1000;
    const struct
    {
        const char* name;
        std::string old;
        // The window holds old[from, from + length) as the old file's bytes from kBegin + from.
        std::size_t from, length;
        std::string target;
        std::size_t matched;
        std::uint64_t pos; // where the match starts; unchecked when the match is empty
    } rows[] = {
        {"empty window", "", 0, 0, "abc", 0, 0},
        {"empty target", "abcdef", 0, 6, "", 0, 0},
        {"nothing in common", "aaaa", 0, 4, "zz", 0, 0},
        {"in the middle", "xxhelloyy", 0, 9, "hello!", 5, 2},
        {"the longest of several partial matches", "abXabcXabcdXz", 0, 13, "abcdY", 4, 7},
        {"the whole window", "abcdef", 0, 6, "abcdef", 6, 0},
        {"a one-byte window", "q", 0, 1, "qq", 1, 0},
        {"the target runs past the window's end", "qwerhel", 0, 7, "hello", 3, 4},
        {"two neighbours in sort order match alike: the later", "abcXabcZ", 0, 8, "abcY", 3, 4},
        {"the match at the window's end is the longest", "hexxhello", 0, 9, "hello", 5, 4},
        {"within a stretch, bytes after it are not matched", "xyzabcdef", 3, 3, "abcdef", 3, 3},
        {"within a stretch, bytes before it are not matched", "abcdefgh", 2, 6, "abcdefgh", 0, 0},
        {"a stretch from the file's middle reports old-file places", "0123456789", 4, 6, "6789", 4, 6},
        // bsdiff's search, not the longest match:
        {"all-equal bytes: the last byte", "aaaaaaaa", 0, 8, "aaa", 1, 7},
        {"all-equal bytes, a longer target: the last byte", "aaaa", 0, 4, "aaaaaa", 1, 3},
        {"a prefix at the window's end hides a longer match", "xabcab", 0, 6, "abcx", 2, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SuffixWindow window;
        EXPECT_FALSE(window.Built());
        const std::uint8_t* data = Bytes(row.old) + row.from;
        ASSERT_TRUE(window.Build(data, row.length, kBegin + row.from).Ok());
        ASSERT_TRUE(window.Built());
        EXPECT_EQ(window.Begin(), kBegin + row.from);
        EXPECT_EQ(window.End(), kBegin + row.from + row.length);

        std::uint64_t pos = UINT64_MAX;
        const std::size_t matched = window.Search(Bytes(row.target), row.target.size(), pos);
        EXPECT_EQ(matched, row.matched);
        if (row.matched == 0)
            continue;
        EXPECT_EQ(pos, kBegin + row.pos);
        ASSERT_GE(pos, window.Begin());
        ASSERT_LE(pos + matched, window.End());
        EXPECT_EQ(std::memcmp(data + (pos - window.Begin()), row.target.data(), matched), 0);
    }
}

// A window built again over other bytes forgets the first ones.
TEST(SuffixWindow, BuiltAgainSearchesTheNewStretch)
{
    const std::string first = "0123456789";
    const std::string second = "abcdefghijklmnop";
    SuffixWindow window;
    ASSERT_TRUE(window.Build(Bytes(first), first.size(), 0).Ok());
    ASSERT_TRUE(window.Build(Bytes(second), second.size(), 500).Ok());
    std::uint64_t pos = 0;
    EXPECT_EQ(window.Search(Bytes(second), second.size(), pos), second.size());
    EXPECT_EQ(pos, 500u);
    EXPECT_EQ(window.Search(Bytes(first), first.size(), pos), 0u);
    EXPECT_EQ(window.End(), 500 + second.size());
}

} // namespace

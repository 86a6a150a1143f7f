/*
 * Tests NoticeTally, which counts file notices by kind and builds a one-line summary of the
 * counts. Its Count method also tells the caller whether a notice should get a log line of its
 * own. The first test feeds runs of notices and checks how many lines each run gets. It also
 * checks the summary text, which lists kinds in an order the tally fixes rather than the order
 * they arrived, and adds a cap note once any kind passes 100. Reset must clear everything.
 */
#include <QString>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/patch/NoticeTally.h"

namespace {

using Kind = autopatcher::FileNotice::Kind;

// One run of count back-to-back notices of the same kind.
struct NoticeRun
{
    Kind kind;
    std::uint32_t count;
};

TEST(NoticeTally, ListsEachKindUpToItsLimitAndCountsAll)
{
    const struct
    {
        const char* name;
        std::vector<NoticeRun> notices; // in the order they come
        std::vector<std::uint32_t> own; // per run: how many got a line of their own
        const char* summary;
    } rows[] = {
        {"no file", {}, {}, ""},
        {"an ordinary update lists every file",
         {{Kind::Downloaded, 1}, {Kind::Written, 1}, {Kind::DownloadedPatch, 2}, {Kind::Patched, 2}},
         {1, 1, 2, 2},
         "本次文件通知: 收到文件 1, 收到补丁 2, 已写入文件 1, 已更新文件 2"},
        {"a hundred thousand files: a hundred lines of each kind",
         {{Kind::Downloaded, 100000}, {Kind::Written, 100000}},
         {100, 100},
         "本次文件通知: 收到文件 100000, 已写入文件 100000(每类只逐条记录前100条)"},
        {"failures after many written files still get their lines",
         {{Kind::Written, 150},
          {Kind::WriteFailure, 3},
          {Kind::ChecksumFailure, 1},
          {Kind::CopyOnRestart, 2}},
         {100, 3, 1, 2},
         "本次文件通知: 已写入文件 150, 重启后替换 2, 无法写入 3, 校验失败 1(每类只逐条记录前100条)"},
        {"exactly the limit is not cut", {{Kind::Other, 100}}, {100}, "本次文件通知: 其他通知 100"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NoticeTally tally;
        for (std::size_t r = 0; r < row.notices.size(); ++r) {
            std::uint32_t own = 0;
            // Count's result adds as 1 only when the notice gets its own line, so the sum is how
            // many of the run were listed; 100000 Downloaded notices sum to 100.
            for (std::uint32_t i = 0; i < row.notices[r].count; ++i)
                own += tally.Count(row.notices[r].kind);
            EXPECT_EQ(own, row.own[r]) << "run " << r;
        }
        EXPECT_EQ(tally.Summary(), QString::fromUtf8(row.summary));
        // Reset must drop both the counts and the per-kind limit, so the summary goes empty and
        // the next Downloaded notice is listed again.
        tally.Reset();
        EXPECT_TRUE(tally.Summary().isEmpty());
        EXPECT_TRUE(tally.Count(Kind::Downloaded)) << "a new try lists again";
    }
}

TEST(NoticeTally, EveryKindHasItsLineWords)
{
    const Kind kinds[] = {
        Kind::Patched,        Kind::Written,         Kind::WriteFailure,  Kind::PatchTargetMissing,
        Kind::PatchFailure,   Kind::ChecksumFailure, Kind::CopyOnRestart, Kind::Downloaded,
        Kind::DownloadedPatch};
    // Comparing against Other's words catches any kind that falls back to the generic text.
    for (const Kind kind : kinds)
        EXPECT_STRNE(NoticeTally::LineWords(kind), NoticeTally::LineWords(Kind::Other)) << int(kind);
    // The trailing space lets a file name follow the words, as PatchLog writes them.
    EXPECT_STREQ(NoticeTally::LineWords(Kind::Downloaded), "收到文件 ");
}

} // namespace

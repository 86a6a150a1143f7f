/*
 * Tests PatchLog, which appends entries to a log file and rotates it. The first test pins the
 * clock and process id, then checks the exact bytes: an unpadded "[year_month_day_h:m:s][pid]: "
 * prefix, the text in GBK, the file name appended as given, and CRLF endings. The second test
 * checks that Rotate moves the file to the previous-suffix name only when it is larger than
 * kRotateBytes.
 */
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "launcher/patch/PatchLog.h"

namespace {

namespace fs = std::filesystem;

// Entries as downloader.log lays them out; Chinese texts stored in GBK.
TEST(PatchLog, WritesEntriesInTheDownloaderLogLayout)
{
    ScopedInstallDir dir("patch-log");
    ASSERT_TRUE(dir.IsValid());
    const fs::path file = dir.Path(PatchLog::kFileName);
    PatchLog log(file);
    // A fixed clock makes the timestamp predictable. tm_mon 2 is written as month 3, and tm_year
    // counts from 1900.
    log.Entries().SetClock([] {
        std::tm t{};
        t.tm_year = 2013 - 1900;
        t.tm_mon = 2;
        t.tm_mday = 5;
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 7;
        return t;
    });
    log.Entries().SetProcessId(3120);
    log.Write("更新完成", "");
    // The name's bytes are already GBK and must pass through unchanged.
    log.Write("收到文件 ", "a\xce\xc4.txt");
    EXPECT_EQ(ScopedInstallDir::ReadFile(file),
              "[2013_3_5_9:5:7][3120]: \xb8\xfc\xd0\xc2\xcd\xea\xb3\xc9\r\n"
              "[2013_3_5_9:5:7][3120]: \xca\xd5\xb5\xbd\xce\xc4\xbc\xfe a\xce\xc4.txt\r\n");
}

TEST(PatchLog, RotatesOnlyAFileThatHasGrownPastItsLimit)
{
    const struct
    {
        const char* name;
        std::uintmax_t size;
        bool rotated;
    } rows[] = {
        {"missing", 0, false},
        {"small", 1000, false},
        {"at the limit", PatchLog::kRotateBytes, false},
        {"past the limit", PatchLog::kRotateBytes + 1, true},
    };
    for (const auto& row : rows) {
        ScopedInstallDir dir("patch-log");
        ASSERT_TRUE(dir.IsValid());
        const fs::path file = dir.Path(PatchLog::kFileName);
        const fs::path previous = file.string() + PatchLog::kPreviousSuffix;
        // Seeding the previous log with five bytes shows whether rotation replaced it.
        ASSERT_TRUE(ScopedInstallDir::WriteFile(previous, "older"));
        if (row.size > 0) {
            ASSERT_TRUE(ScopedInstallDir::WriteFile(file, std::string(row.size, 'x')));
        }
        PatchLog(file).Rotate();
        // A missing file is no error and creates nothing, and a file exactly at the limit stays in
        // place.
        EXPECT_EQ(fs::exists(file), row.size > 0 && !row.rotated) << row.name;
        EXPECT_EQ(ScopedInstallDir::ReadFile(previous).size(), row.rotated ? row.size : 5u) << row.name;
    }
}

} // namespace

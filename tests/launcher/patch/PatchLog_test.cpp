#include <QTemporaryDir>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "launcher/patch/PatchLog.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// Entries as downloader.log lays them out; Chinese texts stored in GBK.
TEST(PatchLog, WritesEntriesInTheDownloaderLogLayout)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / PatchLog::kFileName;
    PatchLog log(file);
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
    log.Write("收到文件 ", "a\xce\xc4.txt");
    EXPECT_EQ(ReadFile(file), "[2013_3_5_9:5:7][3120]: \xb8\xfc\xd0\xc2\xcd\xea\xb3\xc9\r\n"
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
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / PatchLog::kFileName;
        const fs::path previous = file.string() + PatchLog::kPreviousSuffix;
        WriteFile(previous, "older");
        if (row.size > 0)
            WriteFile(file, std::string(row.size, 'x'));
        PatchLog(file).Rotate();
        EXPECT_EQ(fs::exists(file), row.size > 0 && !row.rotated) << row.name;
        EXPECT_EQ(ReadFile(previous).size(), row.rotated ? row.size : 5u) << row.name;
    }
}

} // namespace

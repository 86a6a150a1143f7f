/*
 * Checks the downloader log's entry layout: a bracketed date and time with no leading zeros, the
 * process id, then the message and CR LF, with the message cut to 1023 characters. Entries are
 * built printf-style and appended to the file, and the bare formatted message is also echoed to a
 * stream. A fixture gives each log a fixed clock, process id and temporary echo file so the
 * expected bytes are exact; the last test covers the process-wide log written in the current
 * directory.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ScopedInstallDir.h"
#include "launcher/core/DownloaderLog.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path)
{
    return ScopedInstallDir::ReadFile(path);
}

std::string ReadStream(std::FILE* stream)
{
    std::string text;
    // The log writes at the end of the stream, so it is rewound before reading from the start.
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

// tm_year counts from 1900 and tm_mon from 0, so At(2013, 3, 5, ...) gives tm_year 113 and tm_mon
// 2.
std::tm At(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

class DownloaderLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.IsValid());
        m_dir = m_temp.Path();
        m_echo = std::tmpfile();
        ASSERT_NE(m_echo, nullptr);
    }
    void TearDown() override { std::fclose(m_echo); }
    // Every log made here stamps the same time and pid 3120, so each entry starts with the prefix
    // the cases spell out.
    DownloaderLog MakeLog(const fs::path& file) const
    {
        DownloaderLog log(file.string());
        log.SetClock([] { return At(2013, 3, 5, 9, 5, 7); });
        log.SetProcessId(3120);
        log.SetEcho(m_echo);
        return log;
    }

    ScopedInstallDir m_temp{"log"};
    fs::path m_dir;
    std::FILE* m_echo = nullptr;
};

TEST_F(DownloaderLogTest, EntriesHaveTheExactLayout)
{
    const std::string cut1023(1023, 'x');
    const struct
    {
        const char* name;
        std::string message;
        std::string line;
    } cases[] = {
        {"plain", "hello", "[2013_3_5_9:5:7][3120]: hello\r\n"},
        {"a line feed of its own leaves an empty line", "aria2 started\n",
         "[2013_3_5_9:5:7][3120]: aria2 started\r\n\r\n"},
        {"percent signs survive", "100% of C:\\%TEMP%\\a.pak",
         "[2013_3_5_9:5:7][3120]: 100% of C:\\%TEMP%\\a.pak\r\n"},
        {"GBK bytes unchanged", "\xCF\xC2\xD4\xD8", "[2013_3_5_9:5:7][3120]: \xCF\xC2\xD4\xD8\r\n"},
        {"1023 characters whole", cut1023, "[2013_3_5_9:5:7][3120]: " + cut1023 + "\r\n"},
        {"1024 characters cut to 1023", cut1023 + "y", "[2013_3_5_9:5:7][3120]: " + cut1023 + "\r\n"},
        {"far longer cut to 1023", cut1023 + std::string(5000, 'z'),
         "[2013_3_5_9:5:7][3120]: " + cut1023 + "\r\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = m_dir / "downloader.log";
        // The file is removed first so only this case's entry is compared.
        fs::remove(file);
        DownloaderLog log = MakeLog(file);
        // The message goes through "%s", so its percent signs are never read as format directives.
        log.Write("%s", c.message.c_str());
        // For "aria2 started\n" the line feed becomes CR LF and the entry's own CR LF follows,
        // giving an empty line; a 1024-character message keeps its first 1023.
        EXPECT_EQ(ReadBytes(file), c.line) << c.name;
    }
}

TEST_F(DownloaderLogTest, DateAndTimeWithoutLeadingZeros)
{
    const fs::path file = m_dir / "downloader.log";
    const struct
    {
        std::tm at;
        const char* prefix;
    } cases[] = {
        {At(2013, 3, 5, 14, 7, 9), "[2013_3_5_14:7:9][3120]: "},
        {At(2024, 12, 31, 23, 59, 59), "[2024_12_31_23:59:59][3120]: "},
        {At(2025, 1, 1, 0, 0, 0), "[2025_1_1_0:0:0][3120]: "},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        DownloaderLog log = MakeLog(file);
        // The lambda refers to c, which lives for the whole iteration in which the log is used.
        log.SetClock([&] { return c.at; });
        log.Write("m");
        EXPECT_EQ(ReadBytes(file), std::string(c.prefix) + "m\r\n");
    }
}

TEST_F(DownloaderLogTest, FormatsArgumentsAndEchoesTheMessageOnly)
{
    const fs::path file = m_dir / "downloader.log";
    DownloaderLog log = MakeLog(file);
    log.Write("addUri %s gid=%d, 50%%\n", "a.pak", 7);
    EXPECT_EQ(ReadBytes(file), "[2013_3_5_9:5:7][3120]: addUri a.pak gid=7, 50%\r\n\r\n");
    // The echo gets the formatted message with its plain line feed, without the prefix or the CR
    // LF conversion.
    EXPECT_EQ(ReadStream(m_echo), "addUri a.pak gid=7, 50%\n");
}

TEST_F(DownloaderLogTest, CreatesThenAppends)
{
    const fs::path file = m_dir / "downloader.log";
    {
        // The braces close the stream so the old entry is on disk before the log appends to it.
        std::ofstream(file, std::ios::binary) << "old entry\r\n";
    }
    DownloaderLog log = MakeLog(file);
    log.Write("one");
    log.Write("two");
    EXPECT_EQ(ReadBytes(file), "old entry\r\n[2013_3_5_9:5:7][3120]: one\r\n[2013_3_5_9:5:7][3120]: two\r\n");

    const fs::path fresh = m_dir / "fresh.log";
    MakeLog(fresh).Write("first");
    EXPECT_EQ(ReadBytes(fresh), "[2013_3_5_9:5:7][3120]: first\r\n");
}

TEST_F(DownloaderLogTest, AnUnopenableFileWritesNothingAnywhere)
{
    // The missing directory makes the file unopenable; the echo then stays empty too, and the
    // directory is not created.
    DownloaderLog log = MakeLog(m_dir / "missing" / "downloader.log");
    log.Write("lost");
    EXPECT_EQ(ReadStream(m_echo), "");
    EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

TEST_F(DownloaderLogTest, TheFreeFunctionWritesInTheCurrentDirectoryWithThisProcessId)
{
    const fs::path before = fs::current_path();
    // The process-wide log writes into the current directory, so the test switches there and back,
    // silencing the echo for the one write and putting stdout back afterwards.
    fs::current_path(m_dir);
    ProcessDownloaderLog().SetEcho(nullptr);
    WriteDownloaderLog("queued %d of %d", 3, 4);
    ProcessDownloaderLog().SetEcho(stdout);
    fs::current_path(before);
    const std::string entry = ReadBytes(m_dir / "downloader.log");
    // The time comes from the real clock, so only the shape of the prefix is matched; the captured
    // process id must equal getpid.
    const std::regex layout(
        R"(\[\d{4}_\d{1,2}_\d{1,2}_\d{1,2}:\d{1,2}:\d{1,2}\]\[(\d+)\]: queued 3 of 4\r\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entry, match, layout)) << entry;
    EXPECT_EQ(std::stol(match[1]), static_cast<long>(::getpid()));
}

} // namespace

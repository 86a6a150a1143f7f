/*
 * Tests PatchFailureText, which turns a PatchSession::Outcome and a server address into the
 * message shown on failure, and can add a retry countdown. Also tests RetrySchedule, which gives
 * the pause before each retry. In the table, CannotConnect rows differ only by errno. Server
 * detail bytes are converted from GBK, but escapes such as a backslash-n stay literal. Failed
 * files are reported by one name plus a count, with the reason taken from the error code. Finished
 * and Stopped outcomes give an empty text.
 */
#include <QString>
#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "launcher/patch/PatchFailureText.h"
#include "launcher/patch/RetrySchedule.h"

namespace {

using namespace std::chrono_literals;
using End = autopatcher::PatchSession::End;

// Builds an Outcome from an end, an errno-style code and the server's detail text, which default
// to 0 and empty.
autopatcher::PatchSession::Outcome Outcome(End end, int code = 0, std::string detail = {})
{
    autopatcher::PatchSession::Outcome outcome;
    outcome.end = end;
    outcome.code = code;
    outcome.detail = std::move(detail);
    return outcome;
}

// Maps each named file to a failure with the given code. The "why" text never appears in any
// expected message, only the code matters, and code 0 reads as bad content from the server.
autopatcher::PatchSession::Outcome FilesFailed(std::initializer_list<std::pair<const char*, int>> files)
{
    auto outcome = Outcome(End::FilesNotUpdated);
    for (const auto& [name, code] : files)
        outcome.failedFiles[name] = platform::Fail("why", code);
    return outcome;
}

TEST(PatchFailureText, SaysWhichServerAndWhatHappened)
{
    // The address is put verbatim into every server message.
    const QString server = QStringLiteral("10.0.0.5:60001");
    const struct
    {
        const char* name;
        autopatcher::PatchSession::Outcome outcome;
        QString text;
    } rows[] = {
        {"refused", Outcome(End::CannotConnect, ECONNREFUSED),
         QStringLiteral("更新服务器10.0.0.5:60001拒绝连接")},
        {"no answer in time", Outcome(End::CannotConnect, ETIMEDOUT),
         QStringLiteral("连接更新服务器10.0.0.5:60001超时")},
        {"no route", Outcome(End::CannotConnect, ENETUNREACH),
         QStringLiteral("无法连接更新服务器10.0.0.5:60001")},
        {"another service", Outcome(End::NotAutopatcher), QStringLiteral("10.0.0.5:60001不是更新服务器")},
        {"lost", Outcome(End::ConnectionLost), QStringLiteral("与更新服务器10.0.0.5:60001的连接已断开")},
        {"silent", Outcome(End::Stalled), QStringLiteral("更新服务器10.0.0.5:60001长时间没有响应")},
        {"the server's error, GBK and escaped",
         Outcome(End::RepositoryError, 0, "\xd5\xd2\xb2\xbb\xb5\xbd kmzb\\n"),
         QStringLiteral("更新错误:找不到 kmzb\\n")},
        {"one file, read-only folder", FilesFailed({{"a.txt", EACCES}}),
         QStringLiteral("无法更新文件a.txt(没有写入权限)")},
        {"one file, disk full", FilesFailed({{"a.txt", ENOSPC}}),
         QStringLiteral("无法更新文件a.txt(磁盘空间不足)")},
        {"one GBK name, content wrong twice", FilesFailed({{"\xce\xc4\xbc\xfe.dat", 0}}),
         QStringLiteral("无法更新文件文件.dat(服务器发送的文件有误)")},
        {"three files", FilesFailed({{"a.txt", EROFS}, {"b.txt", EROFS}, {"c.txt", EROFS}}),
         QStringLiteral("无法更新文件a.txt等3个文件(没有写入权限)")},
        {"request refused, as ever", Outcome(End::RequestRefused), QStringLiteral("更新失败")},
        {"transport, as ever", Outcome(End::TransportFailed),
         QStringLiteral("开启TCP链接失败,端口是否被占用?")},
        {"finished is no failure", Outcome(End::Finished), QString()},
        {"stopped is no failure", Outcome(End::Stopped), QString()},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PatchFailureText::Describe(row.outcome, server), row.text) << row.name;
}

TEST(PatchFailureText, CountsDownInWholeSecondsRoundedUp)
{
    const struct
    {
        std::chrono::milliseconds left;
        const char* text;
    } rows[] = {
        {5000ms, "失败,5秒后重试..."}, {4001ms, "失败,5秒后重试..."}, {4000ms, "失败,4秒后重试..."},
        {1ms, "失败,1秒后重试..."},    {0ms, "失败,0秒后重试..."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PatchFailureText::WithCountdown(QStringLiteral("失败"), row.left),
                  QString::fromUtf8(row.text))
            << row.left.count();
}

TEST(RetrySchedule, DoublesFromTheFirstPauseUpToTheLongest)
{
    const struct
    {
        const char* name;
        RetrySchedule schedule;
        std::vector<std::chrono::milliseconds> pauses; // before tries 1, 2, 3, ...
    } rows[] = {
        {"the launcher's", RetrySchedule(), {5s, 10s, 20s, 40s, 60s, 60s, 60s}},
        {"a test's", RetrySchedule(300ms, 1s), {300ms, 600ms, 1s, 1s}},
        {"longest below the first", RetrySchedule(2s, 1s), {2s, 2s}},
    };
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.pauses.size(); ++i)
            EXPECT_EQ(row.schedule.PauseBefore(static_cast<int>(i) + 1), row.pauses[i])
                << row.name << " try " << i + 1;
    }
    // Uncapped, a million doublings of 5 s would overflow, so the cap must take effect before the
    // value grows.
    EXPECT_EQ(RetrySchedule().PauseBefore(1000000), 60s) << "no overflow after many tries";
}

} // namespace

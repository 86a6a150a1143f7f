/*
 * Exercises TestCB by checking what reaches the StatusModel. TestCB takes the patcher's file and
 * progress notices and passes them on to CPatchProgress. The checks cover the status, count and
 * percent lines, the overall and file progress, and the progress object's download and verify
 * counters. The fixture builds model, progress and callback in declaration order, each referring
 * to the one before. It sets a zero status interval so that every text is in the model by the next
 * check.
 */
#include <QString>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/client/FileNotice.h"
#include "launcher/core/StatusModel.h"
#include "launcher/patch/CPatchProgress.h"
#include "launcher/patch/TestCB.h"
#include "platform/AnsiText.h"

namespace {

using Kind = autopatcher::FileNotice::Kind;

// index is zero-based within a set of count files, and count goes into setSize.
autopatcher::FileNotice FileRecord(unsigned index, unsigned count, const std::string& name, Kind kind)
{
    autopatcher::FileNotice record;
    record.index = index;
    record.setSize = count;
    record.name = name;
    record.kind = kind;
    return record;
}

struct Seen
{
    QString status, count, percent;
    float overall, file;
};

class TestCBTest : public ::testing::Test
{
protected:
    Seen Now() const
    {
        return {model.Text(StatusModel::StatusLine), model.Text(StatusModel::CountLine),
                model.Text(StatusModel::PercentLine), model.overallProgress.load(),
                model.fileProgress.load()};
    }

    void Notice(unsigned index, unsigned count, const std::string& name, Kind kind)
    {
        callback.OnFile(FileRecord(index, count, name, kind));
    }

    // Progress notices always carry a Downloaded record, with parts received out of total.
    void Progress(unsigned index, unsigned count, const std::string& name, unsigned parts, unsigned total)
    {
        callback.OnFileProgress({FileRecord(index, count, name, Kind::Downloaded), parts, total});
    }

    // Each text handed to the model at once, so that every step shows what it set.
    static CPatchProgress::Setup EveryText()
    {
        CPatchProgress::Setup setup;
        setup.statusInterval = std::chrono::milliseconds(0);
        return setup;
    }

    StatusModel model;
    CPatchProgress progress{model, {}, EveryText()};
    TestCB callback{progress};
};

// Expected status for a written file: a leading space, a fixed prefix, then the name.
QString Verify(const QString& name)
{
    return QStringLiteral(" 验证文件:") + name;
}

TEST_F(TestCBTest, ThreeWholeFilesReceivedAndWrittenInOrder)
{
    struct Step
    {
        const char* what;
        unsigned index;
        Kind kind;
        const char* count;
        const char* percent;
        float overall, file;
        QString status;
    };
    // A receive shows the arrival count and a full file bar but leaves the status alone. The write
    // that follows shows the name and drops the file bar and percent to the overall share, cut to
    // a whole percent: after b, 2 of 3 gives 66%, not 67%, and 0.66.
    const std::vector<Step> steps = {
        {"a received", 0, Kind::Downloaded, "1/3", "100%", 0.33f, 1.0f, QStringLiteral("查找更新服务器...")},
        {"a written", 0, Kind::Written, "1/3", "33%", 0.33f, 0.33f, Verify("a.dat")},
        {"b received", 1, Kind::Downloaded, "2/3", "100%", 0.66f, 1.0f, Verify("a.dat")},
        {"b written", 1, Kind::Written, "2/3", "66%", 0.66f, 0.66f, Verify("b.dat")},
        {"c received", 2, Kind::Downloaded, "3/3", "100%", 1.0f, 1.0f, Verify("b.dat")},
        {"c written", 2, Kind::Written, "3/3", "100%", 1.0f, 1.0f, Verify("c.dat")},
    };
    const char* names[] = {"a.dat", "b.dat", "c.dat"};
    for (const Step& step : steps) {
        Notice(step.index, 3, names[step.index], step.kind);
        const Seen seen = Now();
        EXPECT_EQ(seen.count, QString::fromUtf8(step.count)) << step.what;
        EXPECT_EQ(seen.percent, QString::fromUtf8(step.percent)) << step.what;
        EXPECT_FLOAT_EQ(seen.overall, step.overall) << step.what;
        EXPECT_FLOAT_EQ(seen.file, step.file) << step.what;
        EXPECT_EQ(seen.status, step.status) << step.what;
    }
    EXPECT_EQ(progress.DownloadedFiles(), 3);
    EXPECT_EQ(progress.VerifiedFiles(), 3);
}

TEST_F(TestCBTest, FirstProgressNoticeSetsTheCountLineOnce)
{
    Progress(0, 5, "first.dat", 1, 4);
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("1/5"));
    // A later progress notice changes the status to its name but not the count.
    Progress(3, 5, "fourth.dat", 1, 4);
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("1/5"));
    EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("fourth.dat"));
    // Only a whole-file arrival moves the count line afterwards.
    Notice(3, 5, "fourth.dat", Kind::Downloaded);
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("1/5"));
    // The count follows arrivals, not the index: fourth.dat, at index 3, arrived first and kept
    // 1/5, and fifth.dat is the second arrival, so 2/5.
    Notice(4, 5, "fifth.dat", Kind::Downloaded);
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("2/5"));
}

TEST_F(TestCBTest, ProgressPercentCutsTowardsZero)
{
    struct Row
    {
        const char* name;
        unsigned parts, total;
        const char* percent;
        float file;
    };
    // Percent is parts times 100 over total, cut toward zero, and the file bar matches it: 7 of 8
    // is 87.5, shown as 87% and 0.87. 4000000000 times 100 does not fit in 32 bits, a zero total
    // gives 0%, and more parts than the total stop at 100%.
    const Row rows[] = {
        {"seven of eight", 7, 8, "87%", 0.87f},
        {"none yet", 0, 8, "0%", 0.0f},
        {"one of three", 1, 3, "33%", 0.33f},
        {"all parts", 8, 8, "100%", 1.0f},
        {"counts beyond 32-bit products", 4000000000u, 4000000000u, "100%", 1.0f},
        {"zero total, from a broken record", 5, 0, "0%", 0.0f},
        {"more parts than the total", 9, 8, "100%", 1.0f},
    };
    for (const Row& row : rows) {
        // Every row goes through the same fixture, each notice overwriting the previous row's
        // texts.
        Progress(0, 1, "x.dat", row.parts, row.total);
        EXPECT_EQ(model.Text(StatusModel::PercentLine), QString::fromUtf8(row.percent)) << row.name;
        EXPECT_FLOAT_EQ(model.fileProgress.load(), row.file) << row.name;
    }
}

TEST_F(TestCBTest, LongNamesShowTheirFirst65Bytes)
{
    const std::string name70 = std::string(60, 'n') + "0123456789";
    ASSERT_EQ(name70.size(), 70u);
    // The first 65 bytes end at the 4 of the digit run: 60 n, then 01234.
    const QString first65 = QString::fromStdString(name70.substr(0, 65));

    Progress(0, 1, name70, 1, 2);
    EXPECT_EQ(model.Text(StatusModel::StatusLine), first65);
    Notice(0, 1, name70, Kind::Written);
    EXPECT_EQ(model.Text(StatusModel::StatusLine), Verify(first65));

    // Bytes, not characters: a GBK character straddling byte 65 loses its second byte.
    const std::string gbk = std::string(64, 'g') + platform::ToAnsi(QStringLiteral("更新"));
    // The two characters take two bytes each in GBK, at indices 64 to 67, so a cut after 65 bytes
    // keeps half of the first and none of the second.
    Progress(0, 1, gbk, 1, 2);
    const QString shown = model.Text(StatusModel::StatusLine);
    EXPECT_TRUE(shown.startsWith(QString(64, QLatin1Char('g'))));
    EXPECT_FALSE(shown.contains(QStringLiteral("更")));
    EXPECT_FALSE(shown.contains(QStringLiteral("新")));
}

TEST_F(TestCBTest, OtherNoticeKindsOnlyWriteTheirPrefix)
{
    struct Row
    {
        Kind kind;
        const char* output;
    };
    const Row rows[] = {
        {Kind::Patched, "Patched: "},
        {Kind::WriteFailure, "Write Failure: "},
        {Kind::PatchTargetMissing, "Patch target missing: "},
        {Kind::PatchFailure, "Patch process failure: "},
        {Kind::ChecksumFailure, "Patch checksum failure: "},
        {Kind::CopyOnRestart, "Copy pending restart: "},
        {Kind::DownloadedPatch, "Downloaded Patch: "},
        {Kind::Other, ""},
    };
    // At index 1 this sets the count line to 2/4, which none of the kinds below changes.
    Progress(1, 4, "patched.dat", 1, 2); // the count line a patch-only run keeps
    const Seen before = Now();
    for (const Row& row : rows) {
        // Each kind prints only its prefix to standard output, without the file name, and Other
        // prints nothing; CaptureStdout belongs to gtest's internal namespace.
        testing::internal::CaptureStdout();
        Notice(1, 4, "patched.dat", row.kind);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(output, row.output) << int(row.kind);
        const Seen after = Now();
        EXPECT_EQ(after.status, before.status) << int(row.kind);
        EXPECT_EQ(after.count, QStringLiteral("2/4")) << int(row.kind);
        EXPECT_EQ(after.percent, before.percent) << int(row.kind);
        // Overall stays at zero, because neither the progress notice nor any of these kinds counts
        // a file.
        EXPECT_EQ(after.overall, 0.0f) << int(row.kind);
        EXPECT_EQ(after.file, before.file) << int(row.kind);
    }
    // None of these kinds counts as a download or a verification.
    EXPECT_EQ(progress.DownloadedFiles(), 0);
    EXPECT_EQ(progress.VerifiedFiles(), 0);
}

TEST_F(TestCBTest, AnEmptySetMovesNothingPastFull)
{
    // A record claiming zero files in its set must not divide by zero.
    Notice(0, 0, "odd.dat", Kind::Downloaded);
    // The count still reads 1 of 0, while the overall bar stays at zero rather than dividing by
    // the set size.
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("1/0"));
    EXPECT_FLOAT_EQ(model.overallProgress.load(), 0.0f);
    Notice(0, 0, "odd.dat", Kind::Written);
    EXPECT_EQ(model.Text(StatusModel::PercentLine), QStringLiteral("0%"));
    EXPECT_FLOAT_EQ(model.fileProgress.load(), 0.0f);
}

} // namespace

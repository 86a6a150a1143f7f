/*
 * These tests drive the core resource check end to end against a live aria2 and a local HTTP
 * mirror. The fixture writes the list files naming the mirror bases, target directory and resource
 * lines. The check compares files on disk with the listed MD5 digests and queues each missing or
 * differing file through the aria2 controller. Polling then installs the staged files, moves the
 * status text and progress values, and enables entering the game once all have arrived. Rows cover
 * the ways a download can fail, each shown, logged and retried while the stale file stays.
 */
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DownloadFixture.h"
#include "launcher/core/StatusModel.h"
#include "launcher/download/Aria2Controller.h"
#include "launcher/download/CoreResourceCheck.h"

namespace fs = std::filesystem;

namespace {

// The status line shown once every core resource is current, or when none needed downloading.
const QString kUpToDate = QStringLiteral("目前已是最新版本,点击\"进入游戏\"进入Orvanna!");

using CoreResourceDownload = DownloadFixture;

// Only missing.pak, changed.pak and upper.pak are queued. kept.pak matches its digest, the
// resource flagged "1" is skipped, and the five-field line is not queued. upper.pak already holds
// its content, yet with its digest in capitals it is still queued and replaced.
TEST_F(CoreResourceDownload, MissingAndChangedResourcesAreQueuedPolledAndReportedOnce)
{
    const std::string kept = "kept content", missing = "missing content", changed = "changed content",
                      upper = "upper content";
    install.Write("Core/kept.pak", kept);
    install.Write("Core/changed.pak", "old version");
    install.Write("Core/upper.pak", upper);
    Serve("missing.pak", missing);
    Serve("changed.pak", changed);
    Serve("upper.pak", upper);
    std::string upperDigest = Md5Of(upper);
    for (char& c : upperDigest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    WriteLists(mirror->Base("none") + ";" + mirror->Base("m") + ";", "Core/",
               {ResourceLine("0", "kept.pak", Md5Of(kept)), ResourceLine("0", "missing.pak", Md5Of(missing)),
                ResourceLine("0", "changed.pak", Md5Of(changed)), ResourceLine("0", "upper.pak", upperDigest),
                ResourceLine("1", "skipped.pak", Md5Of("x")), "five\t0\tx\tfive.pak\tdigest"});
    // Set to 1 beforehand, so the assert below shows that queueing resets the overall progress to
    // 0.
    status.overallProgress = 1.0f;

    CCoreResourceCheck check(status, Callbacks(), Settings());
    check.CheckCoreResources();

    ASSERT_NE(check.Controller(), nullptr);
    const auto& tasks = check.Controller()->Tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].resourceName, "missing.pak");
    EXPECT_EQ(tasks[1].resourceName, "changed.pak");
    EXPECT_EQ(tasks[2].resourceName, "upper.pak");
    EXPECT_EQ(check.CoreResourceTotal(), 3);
    EXPECT_EQ(status.Text(StatusModel::StatusLine), QStringLiteral("需要更新3个核心资源,请稍等..."));
    EXPECT_EQ(status.overallProgress.load(), 0.0f);
    EXPECT_EQ(status.fileProgress.load(), 1.0f);
    EXPECT_EQ(timerStarts, 1);
    EXPECT_EQ(enterGameEnabled, 0);
    EXPECT_TRUE(messages.empty());

    const std::string secret = Secret();
    // The options the controller gives aria2 for each download: the target folder, a ".download"
    // output name, 20 pieces over at most 10 connections per server, a 2 MiB (2097152-byte)
    // minimum piece, and no speed limit.
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "dir"), (install.Directory() / "Core").string());
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "out"), "missing.pak.download");
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "split"), "20");
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "max-connection-per-server"), "10");
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "min-split-size"), "2097152");
    EXPECT_EQ(Aria2Option(rpcPort, secret, tasks[0].gid, "max-download-limit"), "0");

    ASSERT_TRUE(PollUntil(check, [&] { return check.CoreResourceDone() == 3; }));
    // Three more polls a second apart after all are done. The completion counts below stay at one
    // per resource.
    for (int extra = 0; extra < 3; ++extra) {
        clock += 1000;
        check.PollDownloads();
    }

    EXPECT_EQ(completions,
              (std::map<std::string, int>{{"missing.pak", 1}, {"changed.pak", 1}, {"upper.pak", 1}}));
    EXPECT_EQ(enterGameEnabled, 1);
    EXPECT_EQ(status.Text(StatusModel::StatusLine), kUpToDate);
    EXPECT_EQ(status.Text(StatusModel::CountLine), QStringLiteral("3/3"));
    EXPECT_EQ(status.Text(StatusModel::PercentLine), QString());
    EXPECT_EQ(status.overallProgress.load(), 1.0f);
    EXPECT_EQ(Md5Of(ReadFile(install.Directory() / "Core/missing.pak")), Md5Of(missing));
    EXPECT_EQ(Md5Of(ReadFile(install.Directory() / "Core/changed.pak")), Md5Of(changed));
    EXPECT_EQ(Md5Of(ReadFile(install.Directory() / "Core/upper.pak")), Md5Of(upper));
    EXPECT_EQ(ReadFile(install.Directory() / "Core/kept.pak"), kept);
    for (const char* name : {"missing.pak", "changed.pak", "upper.pak"})
        EXPECT_FALSE(fs::exists(install.Directory() / "Core" / (name + std::string(".download")))) << name;

    const QString log = install.Log();
    EXPECT_EQ(Count(log, "XML-RPC DownLoad Init Success......"), 1);
    for (const char* name : {"missing.pak", "changed.pak", "upper.pak"}) {
        EXPECT_EQ(Count(log, QStringLiteral("XML-RPC Start DownLoad Data: %1 Success......").arg(name)), 1)
            << name;
        EXPECT_EQ(Count(log, QStringLiteral("XML-RPC DownLoad Data: %1 Success......").arg(name)), 1) << name;
    }
    EXPECT_EQ(Count(log, QStringLiteral("新任务下载,等待拷贝路径为 Core/ ......")), 3);
    for (const char* name : {"changed.pak", "upper.pak"}) {
        const QString path = QString::fromStdString((install.Directory() / "Core" / name).string());
        EXPECT_EQ(Count(log, QStringLiteral("上个版本同名文件 %1 已被新文件替换").arg(path)), 1) << name;
    }
    // missing.pak had no earlier version on disk, so no "replaced" line is logged for it.
    EXPECT_EQ(Count(log, QStringLiteral("missing.pak 已被新文件替换")), 0);
    EXPECT_EQ(Count(log, QStringLiteral("kept.pak")), 0);
    // Both mirrors, in list order: the first answers 404, the second serves the file.
    const std::string requests = mirror->Requests();
    const auto first = requests.find("\"GET /none/missing.pak HTTP/1.1\" 404");
    const auto second = requests.find("\"GET /m/missing.pak HTTP/1.1\" 200");
    EXPECT_NE(first, std::string::npos) << requests;
    EXPECT_NE(second, std::string::npos) << requests;
    EXPECT_LT(first, second) << requests;
}

// A resource name with a folder keeps that folder under the target directory; it is not flattened
// into Core/.
TEST_F(CoreResourceDownload, AResourceInASubfolderArrivesInItsOwnFolder)
{
    fs::create_directories(mirrorDir / "m" / "maps");
    Serve("maps/north.pak", "north");
    install.Write("Core/maps/north.pak", "stale north");
    WriteLists(mirror->Base("m") + ";", "Core/", {ResourceLine("0", "maps/north.pak", Md5Of("north"))});
    CCoreResourceCheck check(status, Callbacks(), Settings());
    check.CheckCoreResources();
    ASSERT_TRUE(PollUntil(check, [&] { return check.CoreResourceDone() == 1; }));
    EXPECT_EQ(ReadFile(install.Directory() / "Core/maps/north.pak"), "north");
    EXPECT_FALSE(fs::exists(install.Directory() / "Core/north.pak"));
}

// With nothing to download, the check enables the game and starts the timer at once, with both
// progress values at 1. The counters and progress are reset before each case, so each case is
// checked alone.
TEST_F(CoreResourceDownload, NothingToDownloadEnablesEnterGameAtOnce)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> lines; // after the two header lines
    };
    const Case cases[] = {
        {"all up to date", {ResourceLine("0", "a.pak", Md5Of("a")), ResourceLine("0", "b.pak", Md5Of("b"))}},
        {"header only", {}},
    };
    install.Write("Core/a.pak", "a");
    install.Write("Core/b.pak", "b");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLists(mirror->Base("m") + ";", "Core/", c.lines);
        enterGameEnabled = 0;
        timerStarts = 0;
        status.overallProgress = 1.0f;
        status.fileProgress = 0.0f;
        CCoreResourceCheck check(status, Callbacks(), Settings());
        check.CheckCoreResources();
        EXPECT_TRUE(check.Controller()->Tasks().empty());
        EXPECT_EQ(check.CoreResourceTotal(), 0);
        EXPECT_EQ(enterGameEnabled, 1);
        EXPECT_EQ(timerStarts, 1);
        EXPECT_EQ(status.Text(StatusModel::StatusLine), kUpToDate);
        EXPECT_EQ(status.overallProgress.load(), 1.0f);
        EXPECT_EQ(status.fileProgress.load(), 1.0f);
    }
    EXPECT_EQ(ReadFile(install.Directory() / "Core/a.pak"), "a");
}

// Every listed name or target directory that would reach outside the install is skipped by the
// check. The controller also refuses it when asked directly. Both files outside keep their
// content, and each case logs the skip, so the count is at least six.
TEST_F(CoreResourceDownload, HostileNamesTouchNothingOutsideTheInstallDirectory)
{
    const fs::path outside = install.Root() / "x.pak";
    const fs::path absolute = install.Root() / "abs.pak";
    struct Case
    {
        const char* name;
        std::string targetDir;
        std::string resource;
    };
    const Case cases[] = {
        {"parent", "Core/", "../../x.pak"},
        {"climbs out late", "Core/", "sub/../../../x.pak"},
        {"absolute name", "", absolute.string()},
        {"absolute target directory", install.Root().string() + "/", "x.pak"},
        {"target directory climbs out", "../", "x.pak"},
        {"windows parent", "Core\\", "..\\..\\x.pak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install.Write(outside, "outside");
        install.Write(absolute, "outside");
        WriteLists(mirror->Base("m") + ";", c.targetDir, {ResourceLine("0", c.resource, Md5Of("different"))});
        enterGameEnabled = 0;
        CCoreResourceCheck check(status, Callbacks(), Settings());
        check.CheckCoreResources();
        EXPECT_TRUE(check.Controller()->Tasks().empty());
        EXPECT_EQ(enterGameEnabled, 1);
        EXPECT_EQ(ReadFile(outside), "outside");
        EXPECT_EQ(ReadFile(absolute), "outside");
        EXPECT_FALSE(check.CoreFileExists(c.resource));
        EXPECT_TRUE(check.CoreFileDiffers(c.resource, Md5Of("outside")));
        // The controller refuses such a path on its own too.
        EXPECT_FALSE(check.Controller()->QueueDownload(mirror->Base("m") + ";", c.resource, c.targetDir));
        EXPECT_EQ(ReadFile(outside), "outside");
        EXPECT_EQ(ReadFile(absolute), "outside");
    }
    EXPECT_GE(Count(install.Log(), QStringLiteral("跳过安装目录以外的核心资源")), 6);
}

// When either list file cannot be opened, exactly its fatal message is shown. The game stays
// disabled and the timer never starts.
TEST_F(CoreResourceDownload, MissingListFileShowsItsMessageAndStops)
{
    struct Case
    {
        const char* name;
        bool writeConfig;
        QString message;
    };
    const Case cases[] = {
        {"no MiniResourcePath.cfg", false, QStringLiteral("打开MiniResourcePath.cfg失败,请检查路径!")},
        {"no CoreResource.txt", true, QStringLiteral("打开CoreResource.txt失败,请检查路径!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install.Directory() / "MiniData");
        if (c.writeConfig)
            install.Write("MiniData/MiniResourcePath.cfg", "@CorePath@\nhttp://127.0.0.1:1/;\n");
        fatalMessages.clear();
        enterGameEnabled = 0;
        timerStarts = 0;
        CCoreResourceCheck check(status, Callbacks(), Settings());
        check.CheckCoreResources();
        EXPECT_EQ(fatalMessages, std::vector<QString>{c.message});
        EXPECT_EQ(enterGameEnabled, 0);
        EXPECT_EQ(timerStarts, 0);
    }
}

// One core resource, stale on disk, whose download fails in one way; the failure is shown with
// its reason and next try, logged, and tried again after the pause; the stale file stays until
// a good replacement has arrived.
struct DownloadFailureRow
{
    const char* name;
    void (*breakIt)(DownloadFixture& test, std::string& baseList);      // before the check
    void (*afterCheck)(DownloadFixture& test);                          // may be null
    const char* reason;                                                 // in the status line
    const char* logCause;                                               // in the failure's log line
    void (*mendIt)(DownloadFixture& test, const std::string& baseList); // null: stays broken
};

void PrintTo(const DownloadFailureRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::string kStale = "stale core resource";
const std::string kFresh = "fresh core resource";
// Global because the row functions are plain function pointers and cannot capture. It holds the
// mirror the MirrorDown row starts to mend its failure, and TearDown resets it so it never reaches
// the next row.
std::unique_ptr<HttpMirror> s_secondMirror;

const DownloadFailureRow kDownloadFailures[] = {
    {"MirrorDown",
     [](DownloadFixture&, std::string& baseList) {
         // A free loopback port where nothing listens, so every request to this mirror is refused.
         baseList = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/m/;";
     },
     nullptr, "无法连接下载服务器", "Connection refused",
     [](DownloadFixture& test, const std::string& baseList) {
         const int port = std::stoi(baseList.substr(baseList.rfind(':') + 1));
         s_secondMirror = std::make_unique<HttpMirror>(test.mirrorDir, port);
         ASSERT_TRUE(s_secondMirror->Started());
     }},
    {"NotFoundOnTheMirror",
     [](DownloadFixture& test, std::string&) { fs::remove(test.mirrorDir / "m" / "core.pak"); }, nullptr,
     "服务器上没有该文件", "aria2 error 3: Resource not found",
     [](DownloadFixture& test, const std::string&) { test.Serve("core.pak", kFresh); }},
    {"WrongContentOnTheMirror",
     [](DownloadFixture& test, std::string&) { test.Serve("core.pak", "tampered"); }, nullptr, "文件校验失败",
     "MD5 ", [](DownloadFixture& test, const std::string&) { test.Serve("core.pak", kFresh); }},
    {"Aria2CannotWriteTheFile",
     [](DownloadFixture& test, std::string&) {
         // A directory takes the staged file's name, so aria2 cannot create its output and fails
         // with error 16.
         fs::create_directories(test.install.Directory() / "Core" / "core.pak.download");
     },
     nullptr, "无法写入文件", "aria2 error 16",
     [](DownloadFixture& test, const std::string&) {
         fs::remove_all(test.install.Directory() / "Core" / "core.pak.download");
     }},
    {"Aria2StopsAnswering", [](DownloadFixture&, std::string&) {},
     [](DownloadFixture& test) { StopAria2(test.rpcPort); }, "下载器无响应", "(-504)",
     // Nothing to mend: the next try starts aria2 again.
     [](DownloadFixture&, const std::string&) {}},
    {"Aria2CannotBeStarted", [](DownloadFixture&, std::string&) {}, nullptr, "下载器启动失败",
     "aria2c-not-installed", nullptr},
};

class CoreResourceDownloadFailure : public DownloadFixture,
                                    public ::testing::WithParamInterface<DownloadFailureRow>
{
protected:
    void TearDown() override
    {
        s_secondMirror.reset();
        DownloadFixture::TearDown();
    }
};

TEST_P(CoreResourceDownloadFailure, IsShownLoggedAndTriedAgainWhileTheStaleFileStays)
{
    const DownloadFailureRow& row = GetParam();
    const fs::path target = install.Directory() / "Core" / "core.pak";
    install.Write(target, kStale);
    Serve("core.pak", kFresh);
    std::string baseList = mirror->Base("m") + ";";
    row.breakIt(*this, baseList);
    WriteLists(baseList, "Core/", {ResourceLine("0", "core.pak", Md5Of(kFresh))});
    // A row with no mend is the one where aria2 cannot be started. It gets a command line naming a
    // program that is not installed.
    const bool unstartable = row.mendIt == nullptr;
    CCoreResourceCheck check(status, Callbacks(),
                             Settings(unstartable
                                          ? ".\\Bin\\Bin\\Release\\aria2c-not-installed.exe --enable-rpc"
                                          : std::string()));
    check.CheckCoreResources();
    if (row.afterCheck)
        row.afterCheck(*this);
    EXPECT_EQ(check.CoreResourceTotal(), 1);

    const auto& task = check.Controller()->Tasks().at(0);
    // When aria2 was already unreachable at queueing, the task is waiting from the start.
    // Otherwise polling continues until the download fails.
    if (!task.waiting) { // else aria2 could not even take it when it was queued
        ASSERT_TRUE(PollUntil(check, [&] { return task.waiting; }));
    }
    const QString failed =
        QStringLiteral("核心资源core.pak下载失败(%1),1秒后重试...").arg(QString::fromUtf8(row.reason));
    EXPECT_EQ(status.Text(StatusModel::StatusLine), failed);
    EXPECT_EQ(ReadFile(target), kStale) << "the stale file went before its replacement arrived";
    EXPECT_EQ(enterGameEnabled, 0);
    QString log = install.Log();
    // Picks the failure's log lines. There must be exactly one, carrying the reason, the row's
    // cause and the 1-second first retry.
    const QStringList failures =
        log.split(QStringLiteral("\n")).filter(QStringLiteral("核心资源 core.pak 下载失败: "));
    ASSERT_EQ(failures.size(), 1) << log.toStdString();
    EXPECT_TRUE(failures[0].contains(QStringLiteral("下载失败: %1 (").arg(QString::fromUtf8(row.reason))))
        << failures[0].toStdString();
    EXPECT_TRUE(failures[0].contains(QString::fromUtf8(row.logCause))) << failures[0].toStdString();
    EXPECT_TRUE(failures[0].contains(QStringLiteral(", 1 秒后第 1 次重试"))) << failures[0].toStdString();

    // The retry also fails, now with a 2-second pause (1 second doubled). Each try logs one start
    // failure, no task is ever handed to aria2, one message box is shown in all, and the stale
    // file stays.
    if (unstartable) {
        // Tried again after its pause, and again later, with one message box in all.
        ASSERT_TRUE(PollUntil(check, [&] { return task.failures == 2; }));
        EXPECT_EQ(
            status.Text(StatusModel::StatusLine),
            QStringLiteral("核心资源core.pak下载失败(%1),2秒后重试...").arg(QString::fromUtf8(row.reason)));
        log = install.Log();
        EXPECT_EQ(Count(log, QStringLiteral("核心资源 core.pak 第 1 次重试......")), 1);
        EXPECT_EQ(Count(log, QStringLiteral(", 2 秒后第 2 次重试")), 1);
        EXPECT_EQ(Count(log, QStringLiteral("XML-RPC DownLoad Init Success......")), 1);
        EXPECT_EQ(Count(log, QStringLiteral("aria2 启动失败(createprocess参数有误)......")), 2);
        EXPECT_EQ(Count(log, QStringLiteral("新任务下载")), 0);
        EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("下载器启动失败!")});
        EXPECT_FALSE(check.Controller()->HoldsSharedMutex());
        EXPECT_EQ(ReadFile(target), kStale);
        return;
    }

    // After the mend, the next retry succeeds. The fresh file replaces the stale one, the staged
    // file is gone, and exactly one retry is logged with no message box.
    row.mendIt(*this, baseList);
    ASSERT_TRUE(PollUntil(check, [&] { return check.CoreResourceDone() == 1; }))
        << install.Log().toStdString();
    EXPECT_EQ(ReadFile(target), kFresh);
    EXPECT_FALSE(fs::exists(target.string() + ".download"));
    EXPECT_EQ(enterGameEnabled, 1);
    EXPECT_EQ(status.Text(StatusModel::StatusLine), kUpToDate);
    EXPECT_EQ(Count(install.Log(), QStringLiteral("核心资源 core.pak 第 1 次重试......")), 1);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreResourceDownloadFailure, ::testing::ValuesIn(kDownloadFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CoreResourceDownload, ProgressOfALargeFileMovesWhileItDownloads)
{
    // 3 MiB capped at an overall 1M per second takes about three seconds, so several polls see the
    // download part-way through.
    const std::string large(3 * 1024 * 1024, 'x');
    Serve("large.pak", large);
    WriteLists(mirror->Base("m") + ";", "Core/", {ResourceLine("0", "large.pak", Md5Of(large))});
    // Paced, so that the download spans several polls.
    CCoreResourceCheck check(status, Callbacks(),
                             Settings(TestAria2CommandLine(rpcPort, "--max-overall-download-limit=1M")));
    check.CheckCoreResources();

    std::vector<float> fileProgress, overallProgress;
    // Records both progress values at every poll. At least one must fall strictly between 0 and 1,
    // overall progress must never fall back, and it must end at 1.
    ASSERT_TRUE(PollUntil(check, [&] {
        fileProgress.push_back(status.fileProgress.load());
        overallProgress.push_back(status.overallProgress.load());
        return check.CoreResourceDone() == 1;
    }));
    const auto between = [](float f) { return f > 0.0f && f < 1.0f; };
    EXPECT_TRUE(std::any_of(fileProgress.begin(), fileProgress.end(), between));
    EXPECT_TRUE(std::any_of(overallProgress.begin(), overallProgress.end(), between));
    EXPECT_TRUE(std::is_sorted(overallProgress.begin(), overallProgress.end()));
    EXPECT_EQ(overallProgress.back(), 1.0f);
    EXPECT_EQ(ReadFile(install.Directory() / "Core/large.pak").size(), large.size());
}

} // namespace

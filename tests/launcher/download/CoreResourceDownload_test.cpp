#include <QString>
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

#include "DownloadTestSupport.h"
#include "launcher/core/StatusModel.h"
#include "launcher/download/Aria2Controller.h"
#include "launcher/download/CoreResourceCheck.h"

namespace fs = std::filesystem;

namespace {

const QString kUpToDate = QStringLiteral("目前已是最新版本,点击\"进入游戏\"进入Orvanna!");

std::string Line(const std::string& flag, const std::string& name, const std::string& digest)
{
    return "1\t" + flag + "\tx\t" + name + "\t" + digest + "\t0";
}

int Count(const QString& text, const QString& part)
{
    return text.count(part);
}

class CoreResourceDownload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(mirrorDir / "m");
        mirror = std::make_unique<HttpMirror>(mirrorDir);
        ASSERT_TRUE(mirror->Started());
    }
    void TearDown() override { StopAria2(rpcPort); }

    CoreResourceCallbacks Callbacks()
    {
        CoreResourceCallbacks callbacks;
        callbacks.enableEnterGame = [this] { ++enterGameEnabled; };
        callbacks.startPollTimer = [this] { ++timerStarts; };
        callbacks.showMessageAndExit = [this](const QString& text) { fatalMessages.push_back(text); };
        callbacks.showMessage = [this](const QString& text) { messages.push_back(text); };
        callbacks.resourceDone = [this](const std::string& name) { ++completions[name]; };
        return callbacks;
    }

    CoreResourceSettings Settings(const std::string& commandLine = {})
    {
        CoreResourceSettings settings;
        settings.aria2CommandLine = commandLine.empty() ? TestAria2CommandLine(rpcPort) : commandLine;
        settings.aria2.serverUrl = RpcUrl(rpcPort);
        settings.aria2.clock = [this] { return clock; };
        settings.startDownloader = [] {};
        return settings;
    }

    void WriteLists(const std::string& baseList, const std::string& targetDir,
                    const std::vector<std::string>& lines)
    {
        install.Write("MiniData/MiniResourcePath.cfg", "@CorePath@\r\n" + baseList +
                                                           "\r\n@CoreResourcePathForLauncher@\r\n" +
                                                           targetDir + "\r\n");
        std::string list = "header one\r\nheader two\r\n";
        for (const auto& line : lines)
            list += line + "\r\n";
        install.Write("MiniData/CoreResource.txt", list);
    }

    void Serve(const std::string& name, const std::string& bytes)
    {
        std::ofstream(mirrorDir / "m" / name, std::ios::binary) << bytes;
    }

    // One poll pass per call, with the injected clock a second on each time.
    bool PollUntil(CAria2Controller& controller, const std::function<bool()>& done, int seconds = 30)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            clock += 1000;
            controller.PollDownloads();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TempInstall install;
    fs::path mirrorDir = install.Root() / "mirror";
    std::unique_ptr<HttpMirror> mirror;
    int rpcPort = FreeLoopbackPort();
    StatusModel status;
    std::uint32_t clock = 0;
    int enterGameEnabled = 0;
    int timerStarts = 0;
    std::vector<QString> messages;
    std::vector<QString> fatalMessages;
    std::map<std::string, int> completions;
};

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
               {Line("0", "kept.pak", Md5Of(kept)), Line("0", "missing.pak", Md5Of(missing)),
                Line("0", "changed.pak", Md5Of(changed)), Line("0", "upper.pak", upperDigest),
                Line("1", "skipped.pak", Md5Of("x")), "five\t0\tx\tfive.pak\tdigest"});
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

    EXPECT_EQ(Aria2Option(rpcPort, tasks[0].gid, "dir"), (install.Directory() / "Core/").string());
    EXPECT_EQ(Aria2Option(rpcPort, tasks[0].gid, "split"), "20");
    EXPECT_EQ(Aria2Option(rpcPort, tasks[0].gid, "max-connection-per-server"), "10");
    EXPECT_EQ(Aria2Option(rpcPort, tasks[0].gid, "min-split-size"), "2097152");
    EXPECT_EQ(Aria2Option(rpcPort, tasks[0].gid, "max-download-limit"), "0");

    ASSERT_TRUE(PollUntil(*check.Controller(), [&] { return check.CoreResourceDone() == 3; }));
    for (int extra = 0; extra < 3; ++extra) {
        clock += 1000;
        check.Controller()->PollDownloads();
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

    const QString log = install.Log();
    EXPECT_EQ(Count(log, "XML-RPC DownLoad Init Success......"), 1);
    for (const char* name : {"missing.pak", "changed.pak", "upper.pak"}) {
        EXPECT_EQ(Count(log, QStringLiteral("XML-RPC Start DownLoad Data: %1 Success......").arg(name)), 1)
            << name;
        EXPECT_EQ(Count(log, QStringLiteral("XML-RPC DownLoad Data: %1 Success......").arg(name)), 1) << name;
    }
    EXPECT_EQ(Count(log, QStringLiteral("新任务下载,等待拷贝路径为 Core/ ......")), 3);
    EXPECT_EQ(
        Count(log, QStringLiteral("上个版本同名文件 %1 已成功删除")
                       .arg(QString::fromStdString((install.Directory() / "Core/changed.pak").string()))),
        1);
    EXPECT_EQ(Count(log, QStringLiteral("上个版本同名文件 %1 已成功删除")
                             .arg(QString::fromStdString((install.Directory() / "Core/upper.pak").string()))),
              1);
    EXPECT_EQ(Count(log, QStringLiteral("kept.pak")), 0);
    // Both mirrors, in list order: the first answers 404, the second serves the file.
    const std::string requests = mirror->Requests();
    const auto first = requests.find("\"GET /none/missing.pak HTTP/1.1\" 404");
    const auto second = requests.find("\"GET /m/missing.pak HTTP/1.1\" 200");
    EXPECT_NE(first, std::string::npos) << requests;
    EXPECT_NE(second, std::string::npos) << requests;
    EXPECT_LT(first, second) << requests;
}

TEST_F(CoreResourceDownload, NothingToDownloadEnablesEnterGameAtOnce)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> lines; // after the two header lines
    };
    const Case cases[] = {
        {"all up to date", {Line("0", "a.pak", Md5Of("a")), Line("0", "b.pak", Md5Of("b"))}},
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

TEST_F(CoreResourceDownload, Aria2AbsentLogsTheFaultsAndQueuesNothing)
{
    WriteLists(mirror->Base("m") + ";", "Core/", {Line("0", "missing.pak", Md5Of("x"))});
    CCoreResourceCheck check(status, Callbacks(),
                             Settings(".\\Bin\\Bin\\Release\\aria2c-not-installed.exe --enable-rpc"));
    check.CheckCoreResources();

    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("下载器启动失败!")});
    EXPECT_FALSE(check.Controller()->HoldsSharedMutex());
    EXPECT_TRUE(check.Controller()->Tasks().empty());
    EXPECT_EQ(check.CoreResourceTotal(), 0);
    EXPECT_EQ(enterGameEnabled, 1);
    EXPECT_EQ(status.Text(StatusModel::StatusLine), kUpToDate);
    const QString log = install.Log();
    EXPECT_EQ(Count(log, QStringLiteral("aria2 启动失败(createprocess参数有误)......")), 1);
    EXPECT_EQ(Count(log, QStringLiteral("XML-RPC DownLoad Init Success......")), 1);
    EXPECT_EQ(Count(log, QStringLiteral("XML-RPC DownLoad Data: missing.pak Fault: ")), 1);
    EXPECT_EQ(Count(log, QStringLiteral("新任务下载")), 0);
}

TEST_F(CoreResourceDownload, DownloadMissingOnEveryMirrorStaysPolledAndNeverCompletes)
{
    WriteLists(mirror->Base("none") + ";" + mirror->Base("gone") + ";", "Core/",
               {Line("0", "lost.pak", Md5Of("lost"))});
    CCoreResourceCheck check(status, Callbacks(), Settings());
    check.CheckCoreResources();
    ASSERT_EQ(check.Controller()->Tasks().size(), 1u);
    const std::string gid = check.Controller()->Tasks()[0].gid;

    ASSERT_TRUE(
        PollUntil(*check.Controller(), [&] { return check.Controller()->Tasks()[0].status == "error"; }));
    for (int extra = 0; extra < 3; ++extra) {
        clock += 1000;
        check.Controller()->PollDownloads();
    }
    EXPECT_EQ(check.Controller()->Tasks()[0].status, "error");
    EXPECT_EQ(check.CoreResourceDone(), 0);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(enterGameEnabled, 0);
    EXPECT_EQ(status.Text(StatusModel::StatusLine), QStringLiteral("需要更新1个核心资源,请稍等..."));
    EXPECT_FALSE(fs::exists(install.Directory() / "Core/lost.pak"));
}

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
        WriteLists(mirror->Base("m") + ";", c.targetDir, {Line("0", c.resource, Md5Of("different"))});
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

class Aria2ControllerTest : public CoreResourceDownload
{
};

TEST_F(Aria2ControllerTest, PollsAtMostOncePerSecondAcrossTheClockWrap)
{
    Serve("one.pak", "one");
    Aria2Settings settings;
    settings.serverUrl = RpcUrl(rpcPort);
    settings.clock = [this] { return clock; };
    CAria2Controller controller(TestAria2CommandLine(rpcPort), settings);
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "one.pak", "Core/"));
    const std::string gid = controller.Tasks()[0].gid;
    ASSERT_TRUE(PollUntil(controller, [&] { return Aria2Status(rpcPort, gid) == "complete"; }));
    EXPECT_EQ(controller.Tasks()[0].status, "d_init") << "no handler installed: nothing is sent";

    int calls = 0;
    clock = 0xFFFFFF00u; // the pass above left the last poll time far behind
    controller.PollDownloads();
    controller.completionHandler = [&](const std::string&) { ++calls; };
    clock = 0xFFFFFF00u + 999u; // wraps: still within the second
    controller.PollDownloads();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(controller.Tasks()[0].status, "d_init");
    clock = 0xFFFFFF00u + 1000u;
    controller.PollDownloads();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(controller.Tasks()[0].status, "complete");
    clock += 5000;
    controller.PollDownloads();
    EXPECT_EQ(calls, 1);
}

TEST_F(Aria2ControllerTest, FailedStatusQueryKeepsTheTaskAndIsReportedOnce)
{
    Aria2Settings settings;
    settings.serverUrl = RpcUrl(rpcPort);
    settings.clock = [this] { return clock; };
    CAria2Controller controller(TestAria2CommandLine(rpcPort), settings);
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("none") + ";", "late.pak", "Core/"));
    StopAria2(rpcPort);

    int calls = 0;
    controller.completionHandler = [&](const std::string&) { ++calls; };
    for (int pass = 0; pass < 3; ++pass) {
        clock += 1000;
        controller.PollDownloads();
    }
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(controller.Tasks().size(), 1u);
    EXPECT_EQ(controller.Tasks()[0].status, "d_init");
    EXPECT_TRUE(controller.Tasks()[0].failing);
    EXPECT_EQ(Count(install.Log(), QStringLiteral("XML-RPC DownLoad Data (late.pak) unknown Fault: ")), 1);
    EXPECT_TRUE(controller.ReportRpcResult(CAria2Controller::CallKind::Init, "0")) << "fault state left set";
}

TEST_F(Aria2ControllerTest, AHungAria2HoldsACallOnlyUntilTheTimeOut)
{
    // A port that accepts connections and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    Aria2Settings settings;
    settings.serverUrl = RpcUrl(port);
    settings.timeoutMs = 1000;
    CAria2Controller controller("true --enable-rpc", settings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.QueueDownload(mirror->Base("m") + ";", "hung.pak", "Core/"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    // The library looks at the clock about every three seconds, so the bound is coarse.
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << "the transport has no working time-out";
    EXPECT_TRUE(controller.Tasks().empty());
    EXPECT_EQ(Count(install.Log(), QStringLiteral("XML-RPC DownLoad Data: hung.pak Fault: ")), 1);
}

TEST_F(Aria2ControllerTest, RpcListensOnLoopbackOnly)
{
    Aria2Settings settings;
    settings.serverUrl = RpcUrl(rpcPort);
    CAria2Controller controller(TestAria2CommandLine(rpcPort), settings);
    ASSERT_TRUE(PortAcceptsConnections(rpcPort));
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", rpcPort);
    int listeners = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A" || local.substr(local.find(':') + 1) != portHex)
                continue;
            ++listeners;
            const std::string address = local.substr(0, local.find(':'));
            EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
        }
    }
    EXPECT_GE(listeners, 1);

    // A second controller finds aria2 answering and the shared marker held by the first.
    EXPECT_TRUE(controller.HoldsSharedMutex());
    CAria2Controller second(TestAria2CommandLine(rpcPort), settings);
    EXPECT_TRUE(second.HoldsSharedMutex());
    EXPECT_GE(Count(install.Log(), QStringLiteral("ShareMemoryMutex already exist......")), 1);
}

} // namespace

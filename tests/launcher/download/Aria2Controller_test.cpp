// The aria2 controller against the real aria2c: its secret, the aria2 it finds on the port, the
// poll's pace and time-outs.
#include <QString>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DownloadFixture.h"
#include "launcher/download/Aria2Controller.h"
#include "launcher/download/Aria2RpcClient.h"
#include "launcher/download/ListeningProcess.h"
#include "launcher/download/XmlRpcEnv.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

using Aria2ControllerTest = DownloadFixture;

// Gives the permission bits of the path itself, including the setuid, setgid and sticky bits kept
// by 07777. lstat does not follow a link. A path that cannot be examined gives 0, which never
// equals an expected mode such as 0700.
mode_t ModeOf(const fs::path& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Gives the pid of whatever listens on the port, or 0 when nothing is found. Tests compare it with
// 0 to show that something listens, and with a known pid to show that the same process still holds
// the port.
long ListenerPid(int port)
{
    const auto owner = ListeningProcess::Find(port);
    return owner ? owner->pid : 0;
}

// Whether a child of the test has ended (it is reaped then).
bool Ended(pid_t child)
{
    // With WNOHANG, waitpid returns the child's pid only once the child has exited, and that same
    // call reaps it. A later call on the reaped child fails with -1, so this must not be asked
    // again after it has once returned true.
    return ::waitpid(child, nullptr, WNOHANG) == child;
}

// An aria2.addUri that would write `out` into `dir`, sent with `token` as its first parameter
// (none when null).
platform::Result<XmlRpcValue> AddUriAs(int port, const char* token, const std::string& url,
                                       const fs::path& dir, const std::string& out)
{
    XmlRpcEnv env;
    std::vector<XmlRpcValue> parameters;
    // With a null token no token parameter is sent at all, so the URL array becomes the first
    // parameter. That is the "no token" case below.
    if (token)
        parameters.push_back(XmlRpcValue::String(env, token));
    parameters.push_back(XmlRpcValue::StringArray(env, {url}));
    parameters.push_back(XmlRpcValue::StringStruct(env, {{"dir", dir.string()}, {"out", out}}));
    return Aria2Call(port, "aria2.addUri", std::move(parameters));
}

TEST_F(Aria2ControllerTest, SecretIsKeptForThisUserAloneAndASecondLauncherReusesTheRunningAria2)
{
    Serve("one.pak", "one");
    std::string gid;
    long firstAria2 = 0;
    {
        // The controller lives only inside this block. The second controller below is built after
        // it is destroyed, and the pid check there shows the aria2 it started outlived it.
        CAria2Controller controller(
            TestAria2CommandLine(rpcPort), [](const std::string&) {}, ControllerSettings());
        ASSERT_TRUE(controller.Usable());
        firstAria2 = ListenerPid(rpcPort);
        ASSERT_NE(firstAria2, 0);

        const fs::path state = install.Directory() / ".launcher";
        // The state directory is private to the user (0700) and the secret file readable only by
        // its owner (0600). The secret is 64 lowercase hexadecimal characters.
        EXPECT_EQ(ModeOf(state), 0700u);
        EXPECT_EQ(ModeOf(state / "aria2.secret"), 0600u);
        EXPECT_EQ(Secret(), controller.Secret());
        EXPECT_EQ(Secret().size(), 64u);
        EXPECT_EQ(Secret().find_first_not_of("0123456789abcdef"), std::string::npos) << Secret();
        // The secret is nowhere on aria2's command line, which every user can read.
        const std::string commandLine = ReadFile("/proc/" + std::to_string(firstAria2) + "/cmdline");
        EXPECT_EQ(commandLine.find(Secret()), std::string::npos);

        // The launcher's own calls: add, status, and remove.
        ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "one.pak", "Core/", Md5Of("one")));
        gid = controller.Tasks()[0].gid;
        ASSERT_TRUE(PollUntil(controller, [&] { return controller.Tasks()[0].status == "complete"; }));
        EXPECT_EQ(ReadFile(install.Directory() / "Core/one.pak"), "one");
    }
    // The controller is gone, but aria2 still knows the gid. Removing its result succeeds, and
    // afterwards TellStatus on the same gid fails.
    Aria2RpcClient client(RpcUrl(rpcPort), Secret(), 3000);
    EXPECT_TRUE(client.RemoveDownloadResult(gid));
    EXPECT_FALSE(client.TellStatus(gid)) << "removed, so aria2 no longer knows it";

    CAria2Controller second(
        TestAria2CommandLine(rpcPort), [](const std::string&) {}, ControllerSettings());
    EXPECT_TRUE(second.Usable());
    EXPECT_EQ(second.Secret(), Secret());
    EXPECT_EQ(ListenerPid(rpcPort), firstAria2) << "the running aria2 was not reused";
    // The line counts once across both controllers, so exactly one of them logged that it was
    // reusing a running aria2.
    EXPECT_EQ(Count(install.Log(), QStringLiteral("aria2 已在运行并接受本启动器的口令")), 1);
}

TEST_F(Aria2ControllerTest, CallsWithoutTheSecretAreRefusedAndWriteNothing)
{
    Serve("autostart.desktop", "[Desktop Entry]\n");
    CAria2Controller controller(
        TestAria2CommandLine(rpcPort), [](const std::string&) {}, ControllerSettings());
    ASSERT_TRUE(controller.Usable());
    const std::string url = mirror->Base("m") + "autostart.desktop";
    // A folder beside the install directory, so any call that got through would write a file
    // outside the install.
    const fs::path outside = install.Root() / "autostart";
    const std::string ours = "token:" + Secret();
    // A token of the right form with the wrong value: "token:" followed by 64 'a' characters.
    const std::string another = "token:" + std::string(64, 'a');
    // The secret without its "token:" prefix. aria2 then takes this string as the URL parameter,
    // so the call fails without the word "Unauthorized".
    const std::string bare = Secret();
    struct Case
    {
        const char* name;
        const char* token;
        bool unauthorized; // refused as such; else aria2 cannot even read the call
    };
    const Case cases[] = {
        {"no token", nullptr, true},
        {"empty token", "token:", true},
        {"another token", another.c_str(), true},
        {"the secret without its prefix", bare.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = std::string(c.name) + ".desktop";
        const auto answer = AddUriAs(rpcPort, c.token, url, outside, out);
        ASSERT_FALSE(answer);
        if (c.unauthorized) {
            EXPECT_NE(answer.Message().find("Unauthorized"), std::string::npos) << answer.Message();
        }
        // Gives aria2 half a second to write, had it taken the call, before the test checks that
        // no file appeared.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(fs::exists(outside / out));
    }
    // The same call with the secret does write: the cases above would have seen it.
    ASSERT_TRUE(AddUriAs(rpcPort, ours.c_str(), url, outside, "with the secret.desktop"));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(outside / "with the secret.desktop"); }, 10000));
}

// Something already listens on aria2's port and does not take the launcher's secret.
struct OccupiedPort
{
    const char* name;
    // Where the other aria2 runs, relative to the install directory's parent; empty: the install.
    const char* folder;
    bool copiedProgram; // started from a copy of aria2c inside the install directory
    const char* extra;  // its options
    bool restarted;     // the launcher stops it and starts its own
};

// Two rows run an aria2 from the system program in the install directory itself, and the launcher
// restarts those. The other two differ only in the working directory or in the program path, the
// two things ListeningProcess reports besides the pid. Those aria2s are left running.
const OccupiedPort kOccupiedPorts[] = {
    {"InstallsOwnAria2WithoutSecret", "", false, "", true},
    {"InstallsOwnAria2WithAnotherSecret", "", false, "--rpc-secret=left-by-an-older-launcher", true},
    {"Aria2FromAnotherFolder", "elsewhere", false, "", false},
    {"AnotherAria2ProgramInTheInstall", "", true, "", false},
};

class Aria2OnThePort : public DownloadFixture, public ::testing::WithParamInterface<OccupiedPort>
{
};

// Lets gtest print a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const OccupiedPort& row, std::ostream* out)
{
    *out << row.name;
}

TEST_P(Aria2OnThePort, IsRestartedWithTheSecretOnlyWhenItIsTheInstallsOwn)
{
    const OccupiedPort& row = GetParam();
    // `*row.folder` is false only for the empty string, which selects the install directory.
    const fs::path folder = *row.folder ? install.Root() / row.folder : install.Directory();
    fs::create_directories(folder);
    std::string program = "aria2c";
    if (row.copiedProgram) {
        program = (install.Directory() / "tools" / "aria2c").string();
        fs::create_directories(fs::path(program).parent_path());
        // The same aria2c found on the PATH, copied into the install. The process then runs from a
        // different program path with the same content.
        fs::copy_file(platform::FindProgram("aria2c"), program);
    }
    const fs::path aria2Log = install.Root() / "other-aria2.log";
    // This aria2 is started with an info-level log of its own, so the test can later read which
    // RPC methods it executed.
    const pid_t other = StartPlainAria2(
        rpcPort, folder, std::string(row.extra) + " --log=" + aria2Log.string() + " --log-level=info",
        program);
    ASSERT_GT(other, 0);
    Serve("one.pak", "one");
    int completed = 0;
    CAria2Controller controller(
        TestAria2CommandLine(rpcPort), [&](const std::string&) { ++completed; }, ControllerSettings());
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "one.pak", "Core/", Md5Of("one")));
    const QString log = install.Log();

    // The restarted path: the old process ends, a new listener takes the port, the restart is
    // logged once, and the download completes. A made-up 32-character token is refused, so the new
    // aria2 requires the launcher's secret.
    if (row.restarted) {
        EXPECT_TRUE(controller.Usable());
        EXPECT_TRUE(WaitFor([&] { return Ended(other); }, 10000)) << "the old aria2 still runs";
        EXPECT_NE(ListenerPid(rpcPort), 0);
        EXPECT_EQ(Count(log, QStringLiteral("停止后以口令重新启动")), 1) << log.toStdString();
        ASSERT_TRUE(PollUntil(controller, [&] { return completed == 1; }));
        const auto stranger = AddUriAs(rpcPort, "token:0123456789abcdef0123456789abcdef",
                                       mirror->Base("m") + "one.pak", install.Root(), "stranger.pak");
        EXPECT_FALSE(stranger) << "the restarted aria2 takes any token";
        return;
    }
    // The path where aria2 is left alone: the other aria2 keeps running and keeps the port. The
    // task waits, with the "port taken by another program" reason.
    EXPECT_FALSE(controller.Usable());
    EXPECT_FALSE(Ended(other)) << "an aria2 that is not the install's own was stopped";
    EXPECT_EQ(ListenerPid(rpcPort), other);
    EXPECT_EQ(Count(log, QStringLiteral("不是本安装目录的 aria2, 不使用它")), 1) << log.toStdString();
    ASSERT_EQ(controller.Tasks().size(), 1u);
    EXPECT_TRUE(controller.Tasks()[0].waiting);
    EXPECT_EQ(controller.Tasks()[0].lastFailure->Reason(), QStringLiteral("下载器端口被其他程序占用"));
    // Tried again later: still not used, and never a download handed to it.
    ASSERT_TRUE(PollUntil(controller, [&] { return controller.Tasks()[0].failures == 2; }));
    const std::string calls = ReadFile(aria2Log);
    EXPECT_NE(calls.find("Executing RPC method aria2.getVersion"), std::string::npos)
        << "the log shows no call at all";
    EXPECT_EQ(calls.find("Executing RPC method aria2.addUri"), std::string::npos);
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(fs::exists(install.Directory() / "Core/one.pak"));
}

// The name generator uses each row's name as the test suffix, so row names must stay valid
// test-name identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, Aria2OnThePort, ::testing::ValuesIn(kOccupiedPorts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Aria2ControllerTest, WithoutAStateDirectoryTheSecretLivesForOneRun)
{
    // A plain file named .launcher blocks the state directory. The secret cannot be stored, yet
    // the controller stays usable with a 64-character secret kept in memory, and the file is left
    // untouched.
    install.Write(".launcher", "a file where the state directory should be");
    Serve("one.pak", "one");
    int completed = 0;
    CAria2Controller controller(
        TestAria2CommandLine(rpcPort), [&](const std::string&) { ++completed; }, ControllerSettings());
    EXPECT_TRUE(controller.Usable());
    EXPECT_EQ(controller.Secret().size(), 64u);
    EXPECT_EQ(ReadFile(install.Directory() / ".launcher"), "a file where the state directory should be");
    EXPECT_EQ(Count(install.Log(), QStringLiteral("aria2 口令无法保存, 只在本次运行中有效")), 1);
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "one.pak", "Core/", Md5Of("one")));
    EXPECT_TRUE(PollUntil(controller, [&] { return completed == 1; }));
}

TEST_F(Aria2ControllerTest, PollsAtMostOncePerSecondAcrossTheClockWrap)
{
    Serve("one.pak", "one");
    int calls = 0;
    CAria2Controller controller(
        TestAria2CommandLine(rpcPort), [&](const std::string&) { ++calls; }, ControllerSettings());
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "one.pak", "Core/"));
    const std::string gid = controller.Tasks()[0].gid;
    ASSERT_TRUE(WaitFor([&] { return Aria2Status(rpcPort, Secret(), gid) == "complete"; }, 30000));

    // The fixture's clock is the tick count the controller reads. This pass is far from any
    // earlier poll, so it runs, finds the finished download and calls the handler once.
    clock = 0xFFFFFF00u; // far from the last poll: this pass runs but finds the clock at the wrap
    controller.PollDownloads();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(controller.Tasks()[0].status, "complete");

    // With a null handler the controller never advances its task. aria2 has finished, but the
    // recorded status stays "d_init" and the staged file is never moved to Again/one.pak.
    CAria2Controller withoutHandler(TestAria2CommandLine(rpcPort), nullptr, ControllerSettings());
    ASSERT_TRUE(withoutHandler.QueueDownload(mirror->Base("m") + ";", "one.pak", "Again/"));
    const std::string again = withoutHandler.Tasks()[0].gid;
    ASSERT_TRUE(WaitFor([&] { return Aria2Status(rpcPort, Secret(), again) == "complete"; }, 30000));
    clock = 0xFFFFFF00u;
    EXPECT_FALSE(withoutHandler.PollDownloads());
    clock += 5000;
    EXPECT_FALSE(withoutHandler.PollDownloads());
    EXPECT_EQ(withoutHandler.Tasks()[0].status, "d_init") << "no handler: nothing is sent";
    EXPECT_FALSE(fs::exists(install.Directory() / "Again/one.pak"));

    Serve("two.pak", "two");
    ASSERT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "two.pak", "Core/"));
    const std::string second = controller.Tasks()[1].gid;
    ASSERT_TRUE(WaitFor([&] { return Aria2Status(rpcPort, Secret(), second) == "complete"; }, 30000));
    // 0xFFFFFF00 + 999 wraps in unsigned 32-bit arithmetic to 743. 743 - 0xFFFFFF00 wraps back to
    // 999, which is under 1000, so no poll runs. At +1000 the clock reads 744, the difference is
    // 1000, and the poll runs.
    clock = 0xFFFFFF00u + 999u; // wraps: still within the second
    EXPECT_FALSE(controller.PollDownloads());
    EXPECT_EQ(calls, 1);
    clock = 0xFFFFFF00u + 1000u;
    EXPECT_TRUE(controller.PollDownloads());
    EXPECT_EQ(calls, 2);
    // Five seconds on, the poll runs again but finds nothing new. Each completion reaches the
    // handler only once.
    clock += 5000;
    controller.PollDownloads();
    EXPECT_EQ(calls, 2);
}

TEST_F(Aria2ControllerTest, AHungAria2HoldsTheLauncherOnlyUntilTheTimeOut)
{
    // Points the controller's RPC URL at a socket that accepts connections and never replies. The
    // program it launches is `true`, which exits at once, so no aria2 ever answers.
    LoopbackSocket hung; // accepts connections and never answers
    ASSERT_TRUE(hung.Listen());
    Aria2Settings settings = ControllerSettings();
    settings.serverUrl = RpcUrl(hung.Port());
    settings.timeoutMs = 1000;

    const auto start = std::chrono::steady_clock::now();
    CAria2Controller controller(
        "true --enable-rpc", [](const std::string&) {}, settings);
    EXPECT_TRUE(controller.QueueDownload(mirror->Base("m") + ";", "hung.pak", "Core/"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Asked twice (before and after the start), each time within the transport's time-out,
    // which the library checks about every three seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the transport has no working time-out";
    EXPECT_FALSE(controller.Usable());
    ASSERT_EQ(controller.Tasks().size(), 1u);
    EXPECT_TRUE(controller.Tasks()[0].waiting);
    EXPECT_EQ(controller.Tasks()[0].lastFailure->Reason(), QStringLiteral("下载器无响应"));
    // The queue call's fault is logged once, with the "not answering" reason on the waiting task.
    EXPECT_EQ(Count(install.Log(), QStringLiteral("XML-RPC DownLoad Data: hung.pak Fault: ")), 1);
}

TEST_F(Aria2ControllerTest, RpcListensOnLoopbackOnly)
{
    CAria2Controller controller(
        TestAria2CommandLine(rpcPort), [](const std::string&) {}, ControllerSettings());
    ASSERT_TRUE(PortAcceptsConnections(rpcPort));
    // Eight bytes hold the four uppercase hex digits of the port plus the NUL. For example, port
    // 6800 becomes "1A90", the form /proc/net/tcp uses.
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", rpcPort);
    int listeners = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the column header line of each table.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Fields are the slot, local address, remote address and state. State 0A is LISTEN.
            // The local field is "address:port" in hex.
            if (state != "0A" || local.substr(local.find(':') + 1) != portHex)
                continue;
            ++listeners;
            const std::string host = local.substr(0, local.find(':'));
            EXPECT_TRUE(host == "0100007F" || host == "00000000000000000000000001000000") << host;
        }
    }
    EXPECT_GE(listeners, 1);

    // A second controller finds aria2 answering and the shared marker held by the first.
    EXPECT_TRUE(controller.HoldsSharedMutex());
    CAria2Controller second(
        TestAria2CommandLine(rpcPort), [](const std::string&) {}, ControllerSettings());
    EXPECT_TRUE(second.HoldsSharedMutex());
    EXPECT_GE(Count(install.Log(), QStringLiteral("ShareMemoryMutex already exist......")), 1);
}

} // namespace

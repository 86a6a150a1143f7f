#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "launcher/core/StatusModel.h"
#include "launcher/patch/CPatchProgress.h"

// ThreadSanitizer's reports from inside RakNet's core, which we build but do not change: its
// lockless counter reads a volatile that its own threads update with atomic adds, its queues
// peek at their length without the lock on purpose, its connect hands the new socket to its
// update thread without a lock (its own non-blocking connect does the same from a thread of its
// own), its socket thread peeks at a client's pending output length without the client's lock
// to choose the sockets to poll for writing (a stale value only delays that by one pass), and
// its thread pool destroys a mutex it left locked. None involves our code; everything else is
// checked. The autopatch server the tests start gets the same list.
constexpr const char* kRakNetSuppressions = "race:RakNet::LocklessUint32_t::GetValue\n"
                                            "race:DataStructures::ThreadsafeAllocatingQueue*::PopInaccurate\n"
                                            "race:RakNet::TCPInterface::Connect\n"
                                            "race:DataStructures::ByteQueue::GetBytesWritten\n"
                                            "mutex:RakNet::SimpleMutex::~SimpleMutex\n";

extern "C" const char* __tsan_default_suppressions()
{
    return kRakNetSuppressions;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteFile(const fs::path& file, const std::string& bytes)
{
    ScopedInstallDir::WriteFile(file, bytes);
}

std::string ReadFile(const fs::path& file)
{
    return ScopedInstallDir::ReadFile(file);
}

struct Snapshot
{
    QString status, count, percent;
    float overall = -1, file = -1;
};

Snapshot Take(const StatusModel& model)
{
    const auto texts = model.Texts();
    return {texts[StatusModel::StatusLine], texts[StatusModel::CountLine], texts[StatusModel::PercentLine],
            model.overallProgress.load(), model.fileProgress.load()};
}

// What the worker handed to the window side, recorded for the test thread.
struct HookLog
{
    std::mutex mutex;
    std::atomic<int> handOvers{0};
    std::vector<int> openedAtHandOver;
    Snapshot atHandOver;
    std::vector<QString> messages;
    std::vector<int> exitCodes;
};

// RunPatch on a thread of the test's own, so that the test sees when it returns by itself; a
// failed assertion still stops and joins it.
class RunThread
{
public:
    explicit RunThread(CPatchProgress& progress)
        : m_progress(progress), m_thread([this] {
              m_progress.RunPatch();
              m_returned = true;
          })
    {
    }
    ~RunThread()
    {
        m_progress.RequestStop();
        m_thread.join();
    }
    bool Returned() const { return m_returned.load(); }

private:
    CPatchProgress& m_progress;
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

class PatchRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.IsValid());
        install = Path("install");
        fs::create_directories(install);
    }

    void TearDown() override
    {
        progress.reset();
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    fs::path Path(const std::string& name) const { return m_root.Path(name); }

    static bool RunTool(const QStringList& arguments, QString* output = nullptr)
    {
        QProcess tool;
        EndWithTest(tool);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral(AUTOPATCH_PROGRAM), arguments);
        if (!tool.waitForFinished(60000))
            return false;
        if (output)
            *output = QString::fromUtf8(tool.readAll());
        return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    void Publish(const std::map<std::string, std::string>& files, const std::string& app = "kmzb")
    {
        const fs::path tree = Path("publish-" + std::to_string(m_publications++));
        fs::create_directories(tree);
        for (const auto& [name, bytes] : files)
            WriteFile(tree / name, bytes);
        QString output;
        ASSERT_TRUE(RunTool({"publish", "--repo", QString::fromStdString(Path("repo").string()), "--app",
                             QString::fromStdString(app), QString::fromStdString(tree.string())},
                            &output))
            << output.toStdString();
    }

    void Serve()
    {
        port = FreeLoopbackPort();
        const fs::path suppressions = Path("raknet.supp");
        WriteFile(suppressions, kRakNetSuppressions);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The server's own findings are its tests' business: reported here, but not fatal.
        const QString sanitizerOptions = environment.value(QStringLiteral("TSAN_OPTIONS")) +
                                         QStringLiteral(" halt_on_error=0 suppressions=") +
                                         QString::fromStdString(suppressions.string());
        environment.insert(QStringLiteral("TSAN_OPTIONS"), sanitizerOptions);
        m_server.setProcessEnvironment(environment);
        m_server.setProcessChannelMode(QProcess::ForwardedChannels);
        // The server must not outlive a test that crashed: it holds the test's output open.
        EndWithTest(m_server);
        m_server.start(QStringLiteral(AUTOPATCH_PROGRAM),
                       {"serve", "--repo", QString::fromStdString(Path("repo").string()), "--port",
                        QString::number(port), "--host", "127.0.0.1"});
        ASSERT_TRUE(m_server.waitForStarted());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!PortAcceptsConnections(port)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server does not listen";
            ASSERT_FALSE(m_server.waitForFinished(20)) << "server ended";
        }
    }

    void WriteIni(int serverPort)
    {
        WriteFile(Path("Launcher.ini"), "[Patcher]\r\nUpdateServerIP=127.0.0.1\r\nUpdateServerPort=" +
                                            std::to_string(serverPort) + "\r\n");
    }

    CPatchProgress::Hooks Hooks()
    {
        CPatchProgress::Hooks hooks;
        hooks.checkCoreResources = [this] {
            std::lock_guard lock(log.mutex);
            ++log.handOvers;
            log.atHandOver = Take(model);
            // As the core resource check does, open files and sockets of its own after a while.
            std::this_thread::sleep_for(100ms);
            for (int i = 0; i < 4; ++i)
                log.openedAtHandOver.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        };
        hooks.showMessage = [this](const QString& text) {
            std::lock_guard lock(log.mutex);
            log.messages.push_back(text);
        };
        hooks.exitProcess = [this](int code) {
            std::lock_guard lock(log.mutex);
            log.exitCodes.push_back(code);
        };
        return hooks;
    }

    void MakeProgress()
    {
        CPatchProgress::Setup setup;
        setup.installDirectory = install;
        setup.configFile = Path("Launcher.ini").string();
        progress = std::make_unique<CPatchProgress>(model, Hooks(), setup);
    }

    // Watches from this (second) thread, reading the model while the worker writes it.
    bool WatchUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const Snapshot now = Take(model);
            if (now.overall < 0.0f || now.overall > 1.0f || now.file < 0.0f || now.file > 1.0f)
                ADD_FAILURE() << "a fraction outside 0..1";
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    int HandOvers() { return log.handOvers.load(); }

    fs::path install;
    int port = 0;
    StatusModel model;
    HookLog log;
    std::unique_ptr<CPatchProgress> progress;

private:
    ScopedInstallDir m_root{"patch-run"};
    QProcess m_server;
    int m_publications = 0;
};

TEST_F(PatchRunTest, NothingToUpdateHandsOverOnceAndWindsDown)
{
    const std::map<std::string, std::string> files = {{"Launcher.dat", "launcher"}, {"data/a.pak", "aaaa"}};
    ASSERT_NO_FATAL_FAILURE(Publish(files));
    for (const auto& [name, bytes] : files)
        WriteFile(install / name, bytes);
    ASSERT_NO_FATAL_FAILURE(Serve());
    WriteIni(port);
    MakeProgress();

    RunThread run(*progress);
    ASSERT_TRUE(WatchUntil([&] { return HandOvers() > 0; })) << "no hand-over";
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.atHandOver.count, QStringLiteral("0/0"));
        EXPECT_EQ(log.atHandOver.percent, QStringLiteral("0%"));
        EXPECT_EQ(log.atHandOver.status, QStringLiteral("开始更新核心资源..."));
        EXPECT_FLOAT_EQ(log.atHandOver.overall, 1.0f);
        EXPECT_FLOAT_EQ(log.atHandOver.file, 0.0f);
    }
    // Fourteen pauses of 100 ms, then the run ends by itself.
    const auto handedOver = std::chrono::steady_clock::now();
    EXPECT_TRUE(WatchUntil([&] { return run.Returned(); }, 10s)) << "the run did not end after the wind-down";
    EXPECT_GE(std::chrono::steady_clock::now() - handedOver, 1300ms);

    EXPECT_EQ(HandOvers(), 1);
    // The transport's end closed none of them.
    for (int fd : log.openedAtHandOver) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec), "/dev/null") << fd;
        ::close(fd);
    }
    EXPECT_EQ(progress->DownloadedFiles(), 0);
    EXPECT_EQ(progress->VerifiedFiles(), 0);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(log.exitCodes.empty());
}

TEST_F(PatchRunTest, AnEmptyInstallIsFilledAndReportedFileByFile)
{
    const std::map<std::string, std::string> files = {
        {"Launcher.dat", std::string(5000, 'L')}, {"data/a.pak", std::string(70000, 'a')}, {"b.txt", "bee"}};
    ASSERT_NO_FATAL_FAILURE(Publish(files));
    ASSERT_NO_FATAL_FAILURE(Serve());
    WriteIni(port);
    MakeProgress();
    progress->StartPatchWorker();
    progress->StartPatchWorker(); // a second start does nothing

    ASSERT_TRUE(WatchUntil([&] { return HandOvers() > 0; })) << "no hand-over";
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(ReadFile(install / name), bytes) << name;
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.atHandOver.count, QStringLiteral("3/3"));
        EXPECT_EQ(log.atHandOver.percent, QStringLiteral("0%"));
        EXPECT_EQ(log.atHandOver.status, QStringLiteral("开始更新核心资源..."));
        EXPECT_FLOAT_EQ(log.atHandOver.overall, 1.0f);
        EXPECT_FLOAT_EQ(log.atHandOver.file, 0.0f);
    }
    progress->StopAndWait();
    EXPECT_EQ(HandOvers(), 1);
    EXPECT_EQ(progress->DownloadedFiles(), 3);
    EXPECT_EQ(progress->VerifiedFiles(), 3);
}

TEST_F(PatchRunTest, ARepositoryErrorShowsAndNothingIsHandedOver)
{
    ASSERT_NO_FATAL_FAILURE(Publish({{"a.txt", "a"}}, "someothergame"));
    ASSERT_NO_FATAL_FAILURE(Serve());
    WriteIni(port);
    MakeProgress();
    progress->StartPatchWorker();

    ASSERT_TRUE(
        WatchUntil([&] { return model.Text(StatusModel::StatusLine) == QStringLiteral("更新错误"); }));
    // The worker keeps polling without another request; the text stays.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("更新错误"));
    progress->StopAndWait();
    EXPECT_EQ(HandOvers(), 0);
}

TEST_F(PatchRunTest, NoServerListeningKeepsConnectingUntilStopped)
{
    WriteIni(FreeLoopbackPort());
    MakeProgress();
    const auto asked = [&] {
        RunThread run(*progress);
        EXPECT_TRUE(WatchUntil(
            [&] { return model.Text(StatusModel::StatusLine) == QStringLiteral("正在连接更新服务器..."); }));
        EXPECT_FALSE(WatchUntil([&] { return run.Returned(); }, 1500ms)) << "the run gave up by itself";
        EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("正在连接更新服务器..."));
        EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("0/0"));
        EXPECT_EQ(model.Text(StatusModel::PercentLine), QStringLiteral("0%"));
        return std::chrono::steady_clock::now();
    }(); // leaving the scope asks the run to stop and waits for it
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(HandOvers(), 0);
}

TEST_F(PatchRunTest, ARefusedRequestIsNotRepeated)
{
    // A bare listening socket is enough: the request fails before anything is sent, because
    // the install directory is a plain file.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    WriteIni(ntohs(addr.sin_port));
    install = Path("not-a-directory");
    WriteFile(install, "x");
    MakeProgress();

    {
        RunThread run(*progress);
        EXPECT_TRUE(
            WatchUntil([&] { return model.Text(StatusModel::StatusLine) == QStringLiteral("更新失败"); }));
        EXPECT_FALSE(WatchUntil([&] { return run.Returned(); }, 500ms)) << "the run gave up by itself";
        EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("更新失败"));
    }
    EXPECT_EQ(HandOvers(), 0);

    // The one connection was closed without a byte, and no second one was made.
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0) << strerror(errno);
    char byte = 0;
    EXPECT_EQ(::recv(connection, &byte, 1, 0), 0);
    ::close(connection);
    timeval noWait{0, 0};
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    EXPECT_EQ(::select(listener + 1, &ready, nullptr, nullptr, &noWait), 0) << "a second connection";
    ::close(listener);
}

// The running game client is the file that cannot be replaced in place: the run ends in the
// restart hand-off with `restarter` as the program beside the launcher.
class RestartTest : public PatchRunTest
{
protected:
    void TearDown() override
    {
        m_client.kill();
        m_client.waitForFinished();
        PatchRunTest::TearDown();
    }

    void RunUntilRestart(const std::string& restarter)
    {
        const fs::path client = install / "Corvale.exe";
        fs::copy_file("/bin/sleep", client);
        fs::permissions(client, fs::perms::owner_all);
        EndWithTest(m_client);
        m_client.start(QString::fromStdString(client.string()), {QStringLiteral("60")});
        ASSERT_TRUE(m_client.waitForStarted());
        WriteFile(install / "Swaplet", restarter);
        fs::permissions(install / "Swaplet", fs::perms::owner_all);

        ASSERT_NO_FATAL_FAILURE(Publish({{"Corvale.exe", "a newer client"}, {"readme.txt", "hello"}}));
        ASSERT_NO_FATAL_FAILURE(Serve());
        WriteIni(port);
        MakeProgress();
        // The exit hook returns here, so the run ends after it; the log is read once its thread is joined.
        {
            RunThread run(*progress);
            ASSERT_TRUE(WatchUntil([&] { return run.Returned(); })) << "no restart";
        }
        std::lock_guard lock(log.mutex);
        ASSERT_FALSE(log.exitCodes.empty()) << "the run ended without a restart";
    }

private:
    QProcess m_client;
};

TEST_F(RestartTest, AFileInUseHandsOffToTheRestarter)
{
    // The restarter records where and with what it was started.
    const fs::path record = Path("swaplet-record.txt");
    ASSERT_NO_FATAL_FAILURE(RunUntilRestart("#!/bin/sh\nprintf '%s|%s|%s' \"$(pwd)\" \"$#\" \"$1\" > '" +
                                            record.string() + "'\n"));
    EXPECT_TRUE(WatchUntil([&] { return fs::exists(record); }, 5s)) << "the restarter was not started";
    progress->StopAndWait();

    EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("重启以完成更新"));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.exitCodes, std::vector<int>{1});
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0], QStringLiteral("系统发现您正在运行另一个Orvanna客户端,\n"
                                                  "请先关闭Orvanna客户端,再点击\"确定\"按钮完成更新!"));
        EXPECT_EQ(log.handOvers, 0);
    }
    EXPECT_EQ(ReadFile(record), fs::canonical(install).string() + "|1|autopatcherRestart.txt");

    const std::string commands = ReadFile(install / "autopatcherRestart.txt");
    EXPECT_NE(commands.find("#Sleep 1000"), std::string::npos) << commands;
    EXPECT_NE(commands.find("Corvale.exe.patched.tmp"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("readme.txt"), std::string::npos) << commands;
    EXPECT_NE(commands.find("#DeleteThisFile"), std::string::npos) << commands;
    EXPECT_EQ(ReadFile(install / "Corvale.exe.patched.tmp"), "a newer client");
    EXPECT_EQ(ReadFile(install / "readme.txt"), "hello");
}

TEST_F(RestartTest, TheRealRestarterCompletesTheUpdateAndStartsTheLauncher)
{
    const fs::path relaunched = Path("launcher-started.txt");
    WriteFile(install / "Launcher", "#!/bin/sh\necho started > '" + relaunched.string() + "'\n");
    fs::permissions(install / "Launcher", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(RunUntilRestart(ReadFile(SWAPLET_PROGRAM)));

    EXPECT_TRUE(WatchUntil([&] { return fs::exists(relaunched); }, 10s))
        << "the launcher was not started again";
    EXPECT_EQ(ReadFile(install / "Corvale.exe"), "a newer client");
    EXPECT_FALSE(fs::exists(install / "Corvale.exe.patched.tmp"));
    EXPECT_TRUE(WatchUntil([&] { return !fs::exists(install / "autopatcherRestart.txt"); }, 5s));
}

} // namespace

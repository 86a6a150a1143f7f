#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Loopback.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "ScriptedServer.h"
#include "TreeServer.h"
#include "autopatcher/client/HashCache.h"
#include "autopatcher/wire/StreamHasher.h"
#include "launcher/core/StatusModel.h"
#include "launcher/patch/CPatchProgress.h"
#include "platform/AnsiText.h"

// ThreadSanitizer's reports from inside RakNet's core, which we build but do not change: its
// lockless counter reads a volatile that its own threads update with atomic adds, its queues
// peek at their length without the lock on purpose, its socket thread peeks at a client's
// pending output length without the client's lock to choose the sockets to poll for writing (a
// stale value only delays that by one pass), the same thread reads each connection slot's
// active flag and socket without the slot's lock once its poll returns (a slot opened or closed
// meanwhile, under the lock, is taken up by the locked pass that picks what to poll next), and
// its thread pool destroys a mutex it left locked. Everything else is checked. The autopatch
// server the tests start gets the same list. The system's Qt is not built for the checker: its
// reference counts are atomics the checker cannot see, so a status text freed inside Qt after the
// window's copy let go of it looks unsynchronised (the window tests suppress Qt the same way).
constexpr const char* kSuppressions = "race:libQt6Core.so\n"
                                      "race:RakNet::LocklessUint32_t::GetValue\n"
                                      "race:DataStructures::ThreadsafeAllocatingQueue*::PopInaccurate\n"
                                      "race:DataStructures::ByteQueue::GetBytesWritten\n"
                                      "race:RakNet::UpdateTCPInterfaceLoop\n"
                                      "mutex:RakNet::SimpleMutex::~SimpleMutex\n";

extern "C" const char* __tsan_default_suppressions()
{
    return kSuppressions;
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

// Every entry below `root` (hidden ones too), relative, sorted.
std::vector<std::string> FilesBelow(const fs::path& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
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
    std::atomic<int> retries{0};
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

    static bool RunTool(const QStringList& arguments, QString* output = nullptr,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess tool;
        tool.setProcessEnvironment(environment);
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

    // For the tool's runs that use RakNet's core: its own findings are its tests' business,
    // reported here but not fatal.
    QProcessEnvironment NetworkToolEnvironment() const
    {
        const fs::path suppressions = Path("raknet.supp");
        WriteFile(suppressions, kSuppressions);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString sanitizerOptions = environment.value(QStringLiteral("TSAN_OPTIONS")) +
                                         QStringLiteral(" halt_on_error=0 exitcode=0 suppressions=") +
                                         QString::fromStdString(suppressions.string());
        environment.insert(QStringLiteral("TSAN_OPTIONS"), sanitizerOptions);
        return environment;
    }

    // The real server, on `atPort` or a free port.
    void Serve(int atPort = 0)
    {
        port = atPort != 0 ? atPort : FreeLoopbackPort();
        m_server.setProcessEnvironment(NetworkToolEnvironment());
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
        hooks.onRetry = [this] { ++log.retries; };
        return hooks;
    }

    // Time-outs and pauses short enough for a test that waits for several tries.
    void MakeProgress(std::chrono::milliseconds stallTimeout = 1s)
    {
        CPatchProgress::Setup setup;
        setup.installDirectory = install;
        setup.configFile = Path("Launcher.ini").string();
        setup.logFile = Path("patcher.log");
        setup.timeouts.connect = 1s;
        setup.timeouts.stall = stallTimeout;
        setup.retry = RetrySchedule(300ms, 1s);
        progress = std::make_unique<CPatchProgress>(model, Hooks(), setup);
    }

    // The patch log, read as the launcher's other texts are (GBK).
    QString PatchLogText() const { return platform::FromAnsi(ReadFile(Path("patcher.log"))); }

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
    const QString written = PatchLogText();
    EXPECT_TRUE(written.contains(QStringLiteral("第1次连接更新服务器 127.0.0.1:%1").arg(port)))
        << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("已连接更新服务器"))) << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("]: 更新完成\r\n"))) << written.toStdString();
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

// A loopback listener of the test's own that never answers; with `fill` its queue of waiting
// connections is full, so that a further connection attempt gets no answer at all.
class QuietListener
{
public:
    explicit QuietListener(bool fill)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        if (fill) {
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = Loopback(m_port);
            ::connect(m_filler, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    ~QuietListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    int Fd() const { return m_fd; }

    static sockaddr_in Loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};

// An HTTP server on the port: whatever it is sent, it answers 400 and closes.
class HttpPeer
{
public:
    HttpPeer() : m_listener(false), m_thread([this] { Serve(); }) {}
    ~HttpPeer()
    {
        m_stop = true;
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }

private:
    void Serve()
    {
        while (!m_stop) {
            timeval wait{0, 20000};
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(m_listener.Fd(), &ready);
            if (::select(m_listener.Fd() + 1, &ready, nullptr, nullptr, &wait) <= 0)
                continue;
            const int connection = ::accept(m_listener.Fd(), nullptr, nullptr);
            char request[512];
            (void)::recv(connection, request, sizeof request, 0);
            const std::string answer =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    QuietListener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Root reads and writes through any permission; without these capabilities this thread, and
// the threads it starts, meet a read-only folder as a player does.
class WithoutFileOverrides
{
public:
    WithoutFileOverrides()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        m_dropped = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFileOverrides()
    {
        if (m_dropped)
            ::syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

// The inodes of the listening TCP sockets this process holds.
std::set<std::string> ListeningSocketsOfThisProcess()
{
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state == "0A")
                listening.insert(inode);
        }
    }
    std::set<std::string> ours;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            const std::string inode = target.substr(8, target.size() - 9);
            if (listening.count(inode))
                ours.insert(inode);
        }
    }
    return ours;
}

std::string SocketInode(int fd)
{
    struct stat st
    {
    };
    ::fstat(fd, &st);
    return std::to_string(st.st_ino);
}

// A failure the worker meets, what status line 0 then says (before the countdown to the next
// try) and what its log says; every row is tried again by itself and hands nothing over.
struct FailureCase
{
    const char* name;
    // Makes the situation; returns the port the launcher is to use.
    std::function<int(const fs::path& install, std::vector<std::shared_ptr<void>>& keep)> make;
    std::function<QString(int port)> status;
    std::vector<const char*> logged;
};

class FailureTest : public PatchRunTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(FailureTest, IsShownLoggedAndTriedAgain)
{
    const FailureCase& c = GetParam();
    std::vector<std::shared_ptr<void>> keep;
    const int serverPort = c.make(install, keep);
    ASSERT_NE(serverPort, 0);
    WriteIni(serverPort);
    MakeProgress();
    const std::vector<std::string> before = FilesBelow(install);
    const QString expected = c.status(serverPort);
    {
        WithoutFileOverrides asAPlayer;
        RunThread run(*progress);
        ASSERT_TRUE(WatchUntil(
            [&] {
                const QString shown = model.Text(StatusModel::StatusLine);
                return shown.startsWith(expected + QStringLiteral(",")) &&
                       shown.endsWith(QStringLiteral("秒后重试..."));
            },
            20s))
            << "status: " << model.Text(StatusModel::StatusLine).toStdString();
        EXPECT_EQ(model.Text(StatusModel::PercentLine), QString())
            << "the status row shows the failure alone";
        EXPECT_TRUE(WatchUntil([&] { return log.retries.load() >= 2; }, 20s)) << "not tried again";
    }
    EXPECT_EQ(HandOvers(), 0);
    EXPECT_EQ(FilesBelow(install), before) << "nothing half-written is left";
    const QString written = PatchLogText();
    EXPECT_TRUE(written.contains(QStringLiteral("第2次连接更新服务器 127.0.0.1:%1").arg(serverPort)))
        << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("]: ") + expected + QStringLiteral(" | ")))
        << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("秒后重试"))) << written.toStdString();
    for (const char* words : c.logged)
        EXPECT_TRUE(written.contains(QString::fromUtf8(words))) << words << "\n" << written.toStdString();
}

template <class T> int Keep(std::vector<std::shared_ptr<void>>& keep, std::shared_ptr<T> peer)
{
    keep.push_back(peer);
    return peer->Port();
}

// A tree server on loopback that lists `files` and answers with `tree`'s behaviour.
int TreePeer(std::vector<std::shared_ptr<void>>& keep, std::shared_ptr<TreeServer> tree)
{
    auto server = std::make_shared<ScriptedServer>(
        [tree](ScriptedServer& s, const autopatcher::Bytes& m) { tree->Handle(s, m); });
    if (!server->Start())
        return 0;
    keep.push_back(tree);
    return Keep(keep, server);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, FailureTest,
    ::testing::Values(
        FailureCase{"connection_refused",
                    [](const fs::path&, auto&) { return FreeLoopbackPort(); },
                    [](int p) { return QStringLiteral("更新服务器127.0.0.1:%1拒绝连接").arg(p); },
                    {"Connection refused"}},
        FailureCase{
            "no_server_answers",
            [](const fs::path&, auto& keep) { return Keep(keep, std::make_shared<QuietListener>(true)); },
            [](int p) { return QStringLiteral("连接更新服务器127.0.0.1:%1超时").arg(p); },
            {"timed out"}},
        FailureCase{
            "accepts_and_says_nothing",
            [](const fs::path&, auto& keep) { return Keep(keep, std::make_shared<QuietListener>(false)); },
            [](int p) { return QStringLiteral("更新服务器127.0.0.1:%1长时间没有响应").arg(p); },
            {"已连接更新服务器", "已请求更新 kmzb", "no progress from"}},
        FailureCase{"http_server_on_the_port",
                    [](const fs::path&, auto& keep) { return Keep(keep, std::make_shared<HttpPeer>()); },
                    [](int p) { return QStringLiteral("127.0.0.1:%1不是更新服务器").arg(p); },
                    {"does not answer as an autopatcher server"}},
        FailureCase{"server_gone_mid_transfer",
                    [](const fs::path&, auto& keep) {
                        auto tree = std::make_shared<TreeServer>();
                        tree->Add("big.bin", std::string(3 << 20, 'b'));
                        tree->disconnectAfter = (3 << 20) / 2;
                        return TreePeer(keep, tree);
                    },
                    [](int p) { return QStringLiteral("与更新服务器127.0.0.1:%1的连接已断开").arg(p); },
                    {"lost"}},
        FailureCase{"repository_error_with_control_characters",
                    [](const fs::path&, auto& keep) {
                        auto server = std::make_shared<ScriptedServer>(
                            [](ScriptedServer& s, const autopatcher::Bytes&) {
                                s.Send(autopatcher::Encode(
                                    autopatcher::RepositoryError{"no such game\n\x1b[2Jfinished\n"}));
                            });
                        return server->Start() ? Keep(keep, server) : 0;
                    },
                    [](int) { return QStringLiteral("更新错误:no such game\\n\\x1b[2Jfinished"); },
                    {}},
        FailureCase{"read_only_install_folder",
                    [](const fs::path& install, auto& keep) {
                        auto tree = std::make_shared<TreeServer>();
                        tree->Add("a.txt", "new content");
                        fs::permissions(install, fs::perms::owner_read | fs::perms::owner_exec);
                        return TreePeer(keep, tree);
                    },
                    [](int) { return QStringLiteral("无法更新文件a.txt(没有写入权限)"); },
                    {"无法写入文件 a.txt: cannot create the file: Permission denied"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Damage the hash cache cannot see: the cache entry claims the damaged file's stamps with the
// good content's hash (ctime cannot be set back).
void DamageBehindTheCache(const fs::path& install, const std::string& name, const std::string& good)
{
    std::string bad = good;
    bad[good.size() / 2] ^= 1;
    ScopedInstallDir::WriteFile(install / name, bad);
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * autopatcher::HashCache::kRacyNs));
    autopatcher::HashCache cache;
    cache.Load(install.string());
    struct stat st
    {
    };
    ASSERT_EQ(::stat((install / name).c_str(), &st), 0);
    cache.Store(
        name, autopatcher::HashCache::Stamp::Of(st),
        autopatcher::StreamHasher::Hash(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    ASSERT_TRUE(cache.Save().Ok());
}

TEST_F(PatchRunTest, ARepairFetchesAgainWhatTheCacheWronglyVouchesFor)
{
    const std::string game(40000, 'g');
    const std::map<std::string, std::string> files = {{"Launcher.dat", "launcher"}, {"bin/game.dat", game}};
    ASSERT_NO_FATAL_FAILURE(Publish(files));
    ASSERT_NO_FATAL_FAILURE(Serve());
    WriteIni(port);
    QString output;
    ASSERT_TRUE(RunTool({"fetch", "--app", "kmzb", "--host", "127.0.0.1", "--port", QString::number(port),
                         QString::fromStdString(install.string())},
                        &output, NetworkToolEnvironment()))
        << output.toStdString(); // fills the install and its hash cache
    ASSERT_TRUE(ReadFile(install / "bin/game.dat") == game);
    ASSERT_NO_FATAL_FAILURE(DamageBehindTheCache(install, "bin/game.dat", game));
    const std::string damaged = ReadFile(install / "bin/game.dat");

    MakeProgress();
    progress->StartPatchWorker();
    ASSERT_TRUE(WatchUntil([&] { return HandOvers() == 1; }));
    EXPECT_TRUE(ReadFile(install / "bin/game.dat") == damaged) << "a plain run trusts the cache";
    EXPECT_FALSE(progress->StartRepair()) << "the run is winding down: no second run beside it";

    ASSERT_TRUE(WatchUntil([&] { return !progress->RunGoing(); }));
    ASSERT_TRUE(progress->StartRepair());
    EXPECT_FALSE(progress->StartRepair()) << "one repair at a time";
    ASSERT_TRUE(WatchUntil([&] { return HandOvers() == 2; }))
        << "the repair ends as a run does, with the core resource check";
    EXPECT_TRUE(ReadFile(install / "bin/game.dat") == game) << "the damaged file was not fetched again";
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("1/1")) << "progress shown as in a run";
    const QString written = PatchLogText();
    EXPECT_EQ(written.count(QStringLiteral("修复游戏文件")), 1) << written.toStdString();
}

// When the player may ask for a repair, by how the launcher's run stands.
struct RepairCase
{
    const char* name;
    // Makes the situation; returns the port the launcher is to use.
    std::function<int(const fs::path& install)> make;
    // The state the run is watched into before the repair is asked for.
    std::function<bool(CPatchProgress& progress, const StatusModel& model)> reached;
    bool starts;
};

class RepairStartTest : public PatchRunTest, public ::testing::WithParamInterface<RepairCase>
{
};

TEST_P(RepairStartTest, StartsOnlyOnceTheRunHasEnded)
{
    const RepairCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Publish({{"a.txt", "alpha"}}));
    int serverPort = c.make(install);
    if (serverPort == 0) {
        ASSERT_NO_FATAL_FAILURE(Serve());
        serverPort = port;
    }
    WriteIni(serverPort);
    MakeProgress();
    progress->StartPatchWorker();
    ASSERT_TRUE(WatchUntil([&] { return c.reached(*progress, model); }))
        << "status: " << model.Text(StatusModel::StatusLine).toStdString();
    EXPECT_EQ(progress->StartRepair(), c.starts);
    if (c.starts) {
        EXPECT_TRUE(WatchUntil([&] { return PatchLogText().contains(QStringLiteral("修复游戏文件")); }))
            << PatchLogText().toStdString();
    } else {
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(PatchLogText().contains(QStringLiteral("修复游戏文件"))) << PatchLogText().toStdString();
        EXPECT_TRUE(progress->RunGoing());
    }
    progress->StopAndWait();
}

INSTANTIATE_TEST_SUITE_P(
    RunStates, RepairStartTest,
    ::testing::Values(RepairCase{"after_a_finished_run", [](const fs::path&) { return 0; },
                                 [](CPatchProgress& p, const StatusModel&) { return !p.RunGoing(); }, true},
                      RepairCase{"after_a_refused_request",
                                 [](const fs::path& install) {
                                     // The install directory is a plain file: the server is never asked.
                                     fs::remove_all(install);
                                     ScopedInstallDir::WriteFile(install, "x");
                                     return 0;
                                 },
                                 [](CPatchProgress& p, const StatusModel& m) {
                                     return m.Text(StatusModel::StatusLine) == QStringLiteral("更新失败") &&
                                            !p.RunGoing();
                                 },
                                 true},
                      RepairCase{
                          "while_an_unreachable_server_is_tried_again",
                          [](const fs::path&) { return FreeLoopbackPort(); },
                          [](CPatchProgress&, const StatusModel& m) {
                              return m.Text(StatusModel::StatusLine).endsWith(QStringLiteral("秒后重试..."));
                          },
                          false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PatchRunTest, TheServerComingUpLaterIsReachedByTheNextTry)
{
    const auto later = static_cast<unsigned short>(FreeLoopbackPort());
    WriteIni(later);
    MakeProgress();
    RunThread run(*progress);
    ASSERT_TRUE(WatchUntil([&] {
        return model.Text(StatusModel::StatusLine)
            .startsWith(QStringLiteral("更新服务器127.0.0.1:%1拒绝连接").arg(later));
    }));
    // In this process: a server process started now would be forked from a threaded one.
    TreeServer tree;
    tree.Add("a.txt", "from the server");
    ScriptedServer server([&tree](ScriptedServer& s, const autopatcher::Bytes& m) { tree.Handle(s, m); });
    ASSERT_TRUE(server.Start(later));
    ASSERT_TRUE(WatchUntil([&] { return HandOvers() > 0; }))
        << model.Text(StatusModel::StatusLine).toStdString();
    EXPECT_EQ(ReadFile(install / "a.txt"), "from the server");
    EXPECT_GE(log.retries.load(), 1);
}

// The worker makes one connection and takes nothing from anyone else: no socket of the process
// listens while it patches, apart from the test's own stand-in server.
TEST_F(PatchRunTest, NoListeningSocketWhilePatching)
{
    QuietListener server(false);
    WriteIni(server.Port());
    MakeProgress();
    const std::set<std::string> before = ListeningSocketsOfThisProcess();
    ASSERT_EQ(before, std::set<std::string>{SocketInode(server.Fd())});
    RunThread run(*progress);
    ASSERT_TRUE(
        WatchUntil([&] { return model.Text(StatusModel::StatusLine) == QStringLiteral("准备开始更新..."); }));
    EXPECT_EQ(ListeningSocketsOfThisProcess(), before);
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
    // The restarter records where and with what it was started. The record appears whole (a
    // rename), or the test could read the file between the shell creating it and printf writing.
    const fs::path record = Path("swaplet-record.txt");
    ASSERT_NO_FATAL_FAILURE(RunUntilRestart("#!/bin/sh\nprintf '%s|%s|%s' \"$(pwd)\" \"$#\" \"$1\" > '" +
                                            record.string() + ".part' && mv '" + record.string() +
                                            ".part' '" + record.string() + "'\n"));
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

// A game of 100,000 small files: installed into an empty folder, every file checked, then a second
// run finds nothing to fetch. Each file's content names it, so a file written under another's
// name shows. The window takes up the texts a few times a second, however many files pass.
class LargeInstallTest : public PatchRunTest
{
protected:
    static constexpr int kFiles = 100000;

    static std::string Name(int i)
    {
        return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".dat";
    }
    static std::string Content(int i) { return "content of file " + std::to_string(i) + "\n"; }

    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "100,000 files take too long under a sanitizer; the optimised build runs this";
#endif
        PatchRunTest::SetUp();
        const fs::path tree = Path("large-tree");
        const auto generated = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i) {
            if (i % 1000 == 0)
                fs::create_directories(tree / fs::path(Name(i)).parent_path());
            ASSERT_TRUE(ScopedInstallDir::WriteFile(tree / Name(i), Content(i))) << Name(i);
        }
        std::printf("writing %d files took %.1f s\n", kFiles, Seconds(generated));
        const auto started = std::chrono::steady_clock::now();
        QString output;
        ASSERT_TRUE(RunTool({"publish", "--repo", QString::fromStdString(Path("repo").string()), "--app",
                             "kmzb", QString::fromStdString(tree.string())},
                            &output))
            << output.toStdString();
        std::printf("publishing %d files took %.1f s\n", kFiles, Seconds(started));
        ASSERT_NO_FATAL_FAILURE(Serve());
        WriteIni(port);
    }

    static double Seconds(std::chrono::steady_clock::time_point since)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }

    // One run of the worker to its hand-over; the time it took and the texts it set.
    void RunToHandOver(double& seconds, std::uint64_t& textWrites)
    {
        MakeProgress(30s);
        const std::uint64_t writesBefore = model.TextWrites();
        const int handOversBefore = HandOvers();
        const auto started = std::chrono::steady_clock::now();
        progress->StartPatchWorker();
        ASSERT_TRUE(WatchUntil([&] { return HandOvers() > handOversBefore; }, 600s)) << "no hand-over";
        seconds = Seconds(started);
        textWrites = model.TextWrites() - writesBefore;
        progress->StopAndWait();
    }
};

TEST_F(LargeInstallTest, InstalledThenCheckedWithNothingFetched)
{
    double seconds = 0;
    std::uint64_t textWrites = 0;
    ASSERT_NO_FATAL_FAILURE(RunToHandOver(seconds, textWrites));
    std::printf("installing %d files took %.1f s, %llu status texts\n", kFiles, seconds,
                static_cast<unsigned long long>(textWrites));
    EXPECT_EQ(progress->DownloadedFiles(), kFiles);
    EXPECT_EQ(progress->VerifiedFiles(), kFiles);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(ReadFile(install / Name(i)), Content(i)) << Name(i);
    // Some texts a second at most, and a few fixed ones around the run; far fewer than the
    // files.
    const auto interval = CPatchProgress::Setup().statusInterval.count();
    EXPECT_LE(textWrites, 3 * (static_cast<std::uint64_t>(seconds * 1000) / interval + 1) + 40);
    EXPECT_LT(fs::file_size(Path("patcher.log")), 1u << 20);

    ASSERT_NO_FATAL_FAILURE(RunToHandOver(seconds, textWrites));
    std::printf("checking %d files took %.1f s, %llu status texts\n", kFiles, seconds,
                static_cast<unsigned long long>(textWrites));
    EXPECT_EQ(progress->DownloadedFiles(), 0);
    EXPECT_EQ(progress->VerifiedFiles(), 0);
}

} // namespace

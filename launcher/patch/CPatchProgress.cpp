#include "CPatchProgress.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FileListTransfer.h"
#include "MessageIdentifiers.h"
#include "ProcessScan.h"
#include "RakSleep.h"
#include "ServerAddress.h"
#include "autopatcher/AutopatcherClient.h"
#include "autopatcher/PromptTransport.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/core/StatusModel.h"
#include "platform/AnsiText.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace {

constexpr const char* kApplicationName = "kmzb";
constexpr const char* kRestartFileName = "autopatcherRestart.txt";
#ifdef _WIN32
constexpr const char* kRestartProgram = "Swaplet.exe";
#else
constexpr const char* kRestartProgram = "Swaplet";
#endif
constexpr const char* kGameClientProgram = "Corvale.exe";
constexpr int kWindDownPasses = 15;
constexpr unsigned kPassPauseMs = 30;
constexpr unsigned kWindDownPauseMs = 100;

// The restarter beside the launcher first; otherwise the usual program search.
std::filesystem::path FindRestarter(const std::filesystem::path& installDirectory)
{
    std::filesystem::path found = platform::FindProgram((installDirectory / "Swaplet.exe").string());
    if (found.empty())
        found = platform::FindProgram("Swaplet.exe");
    return found;
}

// RakNet's transport closes descriptor 0 for each connection slot it no longer uses when it
// stops. Holding descriptor 0 on /dev/null keeps a file another thread opened from being the one
// it closes.
void OccupyDescriptorZero()
{
    if (::fcntl(0, F_GETFD) != -1 || errno != EBADF)
        return;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd > 0)
        ::close(fd); // another thread took descriptor 0 first; it is theirs now
}

// Ends the transport. RakNet's transport also closes, when it stops, the descriptor of every
// connection it made, even one closed long before, whose number may by then belong to a file or
// socket elsewhere in the process (the core resource check's, for one). Stopping it where the
// connection is closed leaves no such window.
void StopTransport(autopatcher::PromptTransport& tcp)
{
    tcp.Stop();
    OccupyDescriptorZero();
}

} // namespace

CPatchProgress::CPatchProgress(StatusModel& model, Hooks hooks)
    : CPatchProgress(model, std::move(hooks), Setup{})
{
}

CPatchProgress::CPatchProgress(StatusModel& model, Hooks hooks, Setup setup)
    : m_model(model), m_hooks(std::move(hooks)), m_setup(std::move(setup))
{
}

CPatchProgress::~CPatchProgress()
{
    StopAndWait();
}

void CPatchProgress::StartPatchWorker()
{
    std::call_once(m_startOnce, [this] { m_worker = std::thread([this] { RunPatch(); }); });
}

void CPatchProgress::StopAndWait()
{
    RequestStop();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

void CPatchProgress::SetStatusText(int slot, std::string_view ansiText)
{
    m_model.SetStatusText(slot, ansiText);
}

void CPatchProgress::SetText(int slot, const char* utf8Text)
{
    m_model.SetStatusTextUnicode(slot, QString::fromUtf8(utf8Text));
}

bool CPatchProgress::TakeFirstProgress()
{
    if (m_firstProgressSeen)
        return false;
    m_firstProgressSeen = true;
    return true;
}

void CPatchProgress::RunPatch()
{
    const std::filesystem::path installDirectory =
        m_setup.installDirectory.empty() ? platform::ProgramDirectory() : m_setup.installDirectory;

    const LauncherConfig config(m_setup.configFile);
    const std::string serverAddress = ResolveUpdateServer(config.UpdateServerIP());
    // The transport takes the low 16 bits of the number.
    const auto port = static_cast<unsigned short>(config.UpdateServerPort());

    SetText(StatusModel::CountLine, "0/0");
    SetText(StatusModel::PercentLine, "0%");
    SetText(StatusModel::StatusLine, "查找更新服务器...");

    autopatcher::AutopatcherClient client;
    RakNet::FileListTransfer transfer;
    client.SetFileListTransferPlugin(&transfer);
    autopatcher::PromptTransport tcp;

    OccupyDescriptorZero();
    if (!tcp.Start(0, 1)) {
        SetText(StatusModel::StatusLine, "开启TCP链接失败,端口是否被占用?");
        client.SetFileListTransferPlugin(nullptr);
        return;
    }
    tcp.AttachPlugin(&client);
    tcp.AttachPlugin(&transfer);
    // RakNet's own non-blocking connect frees its argument before its helper thread has read it.
    // The blocking connect on a thread of ours is the same attempt: its outcome arrives through
    // HasCompletedConnectionAttempt, and Stop() aborts it while it still waits.
    std::atomic<bool> connectEnded{false};
    std::thread connector([&tcp, &serverAddress, port, &connectEnded] {
        tcp.ConnectBlocking(serverAddress.c_str(), port);
        connectEnded = true;
    });
    SetText(StatusModel::StatusLine, "正在连接更新服务器...");

    RakNet::SystemAddress server = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    // A connect that has ended (or reported its connection, just before ending) is waited for
    // before the transport stops; only one that still waits is cut short by the stop.
    const auto endTransport = [&] {
        if (connector.joinable() && (connectEnded.load() || server != RakNet::UNASSIGNED_SYSTEM_ADDRESS))
            connector.join();
        StopTransport(tcp);
    };
    bool requestPending = true;
    bool finished = false;
    bool restarting = false;
    int windDown = 0;

    while (!restarting && !m_stopRequested.load()) {
        if (finished) {
            if (++windDown == kWindDownPasses)
                break;
            RakSleep(kWindDownPauseMs);
        }

        const RakNet::SystemAddress completed = tcp.HasCompletedConnectionAttempt();
        if (completed != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            server = completed;
        // The launcher serves nobody: a stranger's connection is closed before it can speak.
        const RakNet::SystemAddress incoming = tcp.HasNewIncomingConnection();
        if (incoming != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            tcp.CloseConnection(incoming);
        tcp.HasLostConnection();

        while (!restarting) {
            RakNet::Packet* packet = tcp.Receive();
            if (packet == nullptr)
                break;
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            tcp.DeallocatePacket(packet);
            switch (id) {
            case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
                SetText(StatusModel::StatusLine, "更新错误");
                break;
            case ID_AUTOPATCHER_FINISHED:
                SetText(StatusModel::PercentLine, "0%");
                m_model.overallProgress.store(1.0f);
                m_model.fileProgress.store(1.0f);
                SetText(StatusModel::StatusLine, "开始更新核心资源...");
                m_model.fileProgress.store(0.0f);
                endTransport(); // closes the connection to the server
                if (m_hooks.checkCoreResources)
                    m_hooks.checkCoreResources();
                finished = true;
                break;
            case ID_AUTOPATCHER_RESTART_APPLICATION:
                RestartHandOff(installDirectory);
                endTransport();
                if (m_hooks.exitProcess) {
                    m_hooks.exitProcess(1);
                } else {
                    // At once and from this thread: no static destructor may run under the window.
                    std::fflush(nullptr);
                    std::_Exit(1);
                }
                restarting = true; // only reached when the exit hook returns (tests)
                break;
            default:
                break;
            }
        }
        if (restarting)
            break;

        if (server != RakNet::UNASSIGNED_SYSTEM_ADDRESS && requestPending) {
            requestPending = false;
            const std::string restartFile = installDirectory.string() + "/" + kRestartFileName;
            if (client.PatchApplication(kApplicationName, installDirectory.string().c_str(), 0, server,
                                        &m_callback, restartFile.c_str(), kRestartProgram)) {
                SetText(StatusModel::StatusLine, "准备开始更新...");
                RakSleep(kPassPauseMs);
                continue;
            }
            SetText(StatusModel::StatusLine, "更新失败");
            endTransport();
        }
        RakSleep(kPassPauseMs);
    }

    client.SetFileListTransferPlugin(nullptr);
    endTransport();
    if (connector.joinable())
        connector.join();
}

void CPatchProgress::RestartHandOff(const std::filesystem::path& installDirectory)
{
    SetText(StatusModel::StatusLine, "重启以完成更新");

    if (ProcessScan(m_setup.procRoot).IsProgramRunning(kGameClientProgram)) {
        const QString text = QStringLiteral(
            "系统发现您正在运行另一个Orvanna客户端,\n请先关闭Orvanna客户端,再点击\"确定\"按钮完成更新!");
        if (m_hooks.showMessage)
            m_hooks.showMessage(text);
        else
            std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    }

    // Started in the install directory, where the bare command file name and the command
    // file's relative targets point.
    platform::StartOptions options;
    options.newSession = true;
    options.discardOutput = true;
    options.workingDirectory = installDirectory;
    const std::filesystem::path restarter = FindRestarter(installDirectory);
    if (restarter.empty() ||
        !platform::StartProcess(std::vector<std::string>{restarter.string(), kRestartFileName}, options))
        std::fprintf(stderr, "Cannot start the restarter %s\n", kRestartProgram);
}

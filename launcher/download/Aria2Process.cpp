/*
 * Finds, checks and if needed starts the aria2 the controller talks to, with a secret kept in the
 * state directory. Start asks the RPC port with our token and with a random one: an aria2 taking
 * ours is used; silence with no aria2 window leads to Launch; a refusing or secret-less aria2 is
 * stopped and relaunched only when its program and working directory are this install's, otherwise
 * it is reported foreign. Launch passes the secret, waits for the port and asks again.
 */
#include "Aria2Process.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/core/ProcessMarkers.h"
#include "launcher/download/Aria2RpcClient.h"
#include "launcher/download/DownloadOutput.h"
#include "launcher/download/ListeningProcess.h"
#include "platform/AnsiText.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/StateDirectory.h"
#include "platform/TopLevelWindow.h"

namespace {

constexpr const char* kOptionFileName = "aria2.conf";
constexpr unsigned int kKillTimeoutMs = 2000;

std::filesystem::path CurrentDirectory()
{
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

// The bundled program is tried first; a Linux system without it uses its own aria2c. "--no-conf"
// goes: the option file with the secret takes the place of the user's configuration anyway.
std::vector<std::string> Aria2Arguments(std::string_view commandLine)
{
    auto argv = platform::SplitCommandLine(commandLine);
    if (argv.empty())
        return argv;
    const std::string program = platform::NativePath(argv[0]).string();
    // Example: "Bin/aria2c.exe --no-conf --enable-rpc" is looked up as given, then as "aria2c";
    // when both lookups fail the given program stays in argv[0].
    auto found = platform::FindProgram(program);
    if (found.empty()) {
        auto bare = std::filesystem::path(program).filename();
        if (bare.extension() == ".exe")
            bare.replace_extension();
        found = platform::FindProgram(bare.string());
    }
    argv[0] = found.empty() ? program : found.string();
    // Removal starts after argv[0], so every "--no-conf" argument goes and the program name is
    // never touched.
    argv.erase(std::remove(argv.begin() + 1, argv.end(), "--no-conf"), argv.end());
    // Keep the RPC interface on loopback even if a user configuration says otherwise.
    argv.push_back("--rpc-listen-all=false");
    return argv;
}

bool WaitUntil(const std::function<bool()>& condition, unsigned int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is checked before the deadline, so one already true returns at once and a zero
    // timeout still gets one look; between looks it sleeps 25 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // An empty path or any error while comparing counts as a different file.
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

// UTF-8, for a log line.
std::string Describe(const ListeningProcess& owner)
{
    return "pid " + std::to_string(owner.pid) + ", " + owner.program.string() + ", 目录 " +
           owner.workingDirectory.string();
}

} // namespace

std::filesystem::path Aria2Process::TokenFile(const std::filesystem::path& stateDirectory)
{
    return stateDirectory / "aria2.secret";
}

Aria2Process::Aria2Process(std::string_view commandLine, const Aria2Settings& settings)
    : m_settings(settings),
      m_installDir(settings.installDirectory.empty() ? CurrentDirectory() : settings.installDirectory),
      m_arguments(Aria2Arguments(commandLine))
{
    // Without a state directory the secret lives only in memory for this run, and the option file
    // and shared mutex are skipped.
    auto stateDir = platform::StateDirectory(m_installDir);
    if (stateDir) {
        m_stateDir = stateDir.Value();
        m_secret = Aria2Secret::LoadOrCreate(TokenFile(*m_stateDir));
    } else {
        m_secret = Aria2Secret::Unstored(stateDir.Message());
    }
    if (!m_secret.Stored())
        LogLine(Ansi("aria2 口令无法保存, 只在本次运行中有效: " + m_secret.Problem() + "\n"));
}

Aria2Process::~Aria2Process() = default;

bool Aria2Process::PortAccepts() const
{
    const QUrl url(QString::fromStdString(m_settings.serverUrl));
    const QByteArray host = url.host().toLatin1();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // A URL without a port is taken as port 80; a host that does not resolve counts as closed.
    if (getaddrinfo(host.constData(), std::to_string(url.port(80)).c_str(), &hints, &addresses) != 0)
        return false;
    bool connected = false;
    for (addrinfo* a = addresses; a && !connected; a = a->ai_next) {
        // Addresses are tried until one connects; each socket is closed at once, since only
        // whether the port listens matters, and SOCK_CLOEXEC keeps it out of any child started
        // meanwhile.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    freeaddrinfo(addresses);
    return connected;
}

Aria2Process::Answer Aria2Process::Ask(Aria2RpcClient& client) const
{
    const auto version = client.GetVersion();
    // A transport fault means nothing answered; any other fault means something answered but
    // rejected our token.
    if (!version)
        return Aria2RpcClient::IsTransportFault(version.Failure()) ? Answer::Silent : Answer::Refuses;
    // aria2 without a secret takes every token; one it must refuse tells the two apart.
    Aria2RpcClient stranger(m_settings.serverUrl, Aria2Secret::NewToken(), m_settings.timeoutMs);
    return stranger.GetVersion() ? Answer::TakesAnyToken : Answer::TakesOurToken;
}

bool Aria2Process::IsInstallsOwn(const ListeningProcess& owner) const
{
    // Both the listening program and its working directory must be the same files as ours; an
    // empty argument list never matches.
    return !m_arguments.empty() && SameFile(owner.program, m_arguments[0]) &&
           SameFile(owner.workingDirectory, m_installDir);
}

bool Aria2Process::Stop(const ListeningProcess& owner) const
{
    // Asked first, so that it can save its downloads; killed when it takes too long.
    ::kill(static_cast<pid_t>(owner.pid), SIGTERM);
    // Success is judged by the port closing, not by the process ending: SIGTERM gets
    // stopTimeoutMs, then SIGKILL gets two seconds.
    if (WaitUntil([this] { return !PortAccepts(); }, m_settings.stopTimeoutMs))
        return true;
    ::kill(static_cast<pid_t>(owner.pid), SIGKILL);
    return WaitUntil([this] { return !PortAccepts(); }, kKillTimeoutMs);
}

void Aria2Process::OpenSharedMutex()
{
    // Opened once per object; later calls keep the lock already held.
    if (HoldsSharedMutex())
        return;
    // Beside the single-instance lock of the install folder; without a state folder, no lock.
    if (!m_stateDir)
        return;
    auto mutex = std::make_unique<platform::NamedMutex>();
    bool alreadyExisted = false;
    // A failed open leaves no lock held, so a later call tries again.
    if (mutex->Open(*m_stateDir, ProcessMarkers::kAria2Mutex, alreadyExisted)) {
        m_sharedMutex = std::move(mutex);
        if (alreadyExisted)
            LogLine(std::string(ProcessMarkers::kAria2Mutex) + " already exist......\n");
    }
}

std::optional<DownloadFailure> Aria2Process::Start(Aria2RpcClient& client, bool showStartFailure)
{
    const Answer answer = Ask(client);
    if (answer == Answer::TakesOurToken) {
        ConsoleLine(stdout, Ansi("当前系统进程中已经存在aria2c.exe!"));
        LogLine(Ansi("aria2 已在运行并接受本启动器的口令......\n"));
        OpenSharedMutex();
        return std::nullopt;
    }
    if (answer == Answer::Silent) {
        // No answer and no aria2 window is taken as no aria2 running, so one is launched; a window
        // without an answer is reported as not answering, which Retry may look at again.
        if (!platform::FindTopLevelWindow(ProcessMarkers::kAria2WindowTitle).found)
            return Launch(client, showStartFailure);
        ConsoleLine(stdout, Ansi("当前系统进程中已经存在aria2c.exe!"));
        OpenSharedMutex();
        return DownloadFailure(DownloadFailure::Kind::Aria2NotAnswering,
                               "an " + std::string(ProcessMarkers::kAria2WindowTitle) +
                                   " exists, nothing answers on " + m_settings.serverUrl);
    }

    const std::string port = std::to_string(QUrl(QString::fromStdString(m_settings.serverUrl)).port(80));
    const std::string why = answer == Answer::TakesAnyToken ? "没有口令" : "不接受本启动器的口令";
    const auto owner = ListeningProcess::Find(std::stoi(port));
    // An owner that cannot be looked at is treated like a foreign one and left running.
    if (!owner || !IsInstallsOwn(*owner)) {
        const std::string who = owner ? Describe(*owner) : std::string("无法查看的进程");
        LogLine(
            Ansi("端口 " + port + " 上的程序 (" + who + ") " + why + ", 不是本安装目录的 aria2, 不使用它\n"));
        return DownloadFailure(
            DownloadFailure::Kind::Aria2Foreign,
            "port " + port + " is held by " +
                (owner ? owner->program.string() : std::string("a process of another user")));
    }
    LogLine(Ansi("本安装目录的 aria2 (" + Describe(*owner) + ") " + why + ", 停止后以口令重新启动......\n"));
    // Only an aria2 of this install is stopped, and the new start then carries our secret.
    if (!Stop(*owner)) {
        LogLine(Ansi("aria2 (pid " + std::to_string(owner->pid) + ") 无法停止\n"));
        return DownloadFailure(DownloadFailure::Kind::Aria2Foreign,
                               "aria2 (pid " + std::to_string(owner->pid) + ") could not be stopped");
    }
    return Launch(client, showStartFailure);
}

std::optional<DownloadFailure> Aria2Process::Launch(Aria2RpcClient& client, bool showStartFailure)
{
    auto argv = m_arguments;
    // The secret goes in an option file only this user can read; on the command line every
    // user of the machine could read it. Without a state directory it has nowhere else to go.
    bool inOptionFile = false;
    // The option file is used only when the secret is also stored on disk; without either, or when
    // the write fails, the secret goes on the command line.
    if (m_stateDir && m_secret.Stored()) {
        const auto optionFile = *m_stateDir / kOptionFileName;
        if (auto written =
                Aria2Secret::WritePrivateFile(optionFile, "rpc-secret=" + m_secret.Token() + "\n")) {
            argv.push_back("--conf-path=" + optionFile.string());
            inOptionFile = true;
        } else {
            LogLine(Ansi("aria2 选项文件无法写入: " + written.Message() + "\n"));
        }
    }
    if (!inOptionFile)
        argv.push_back("--rpc-secret=" + m_secret.Token());

    platform::StartOptions options;
    options.newSession = true;    // detached: it outlives the launcher
    options.discardOutput = true; // no console
    options.workingDirectory = m_installDir;
    // An empty command line fails without a start attempt. showStartFailure is true from the
    // controller's StartAria2 and false from its retries, so retries never show the message.
    if (m_arguments.empty() || !platform::StartProcess(argv, options)) {
        ConsoleLine(stdout, Ansi("aria2进程启动失败!"));
        LogLine(Ansi("aria2 启动失败(createprocess参数有误)......\n"));
        if (showStartFailure && m_settings.showMessage)
            m_settings.showMessage(QStringLiteral("下载器启动失败!"));
        return DownloadFailure(DownloadFailure::Kind::Aria2NotStarted,
                               "cannot start " + (m_arguments.empty() ? std::string() : m_arguments[0]));
    }
    // aria2 needs a moment before its RPC port listens.
    WaitUntil([this] { return PortAccepts(); }, m_settings.timeoutMs);
    // The wait's result is not used: after at most timeoutMs for the port to listen, the Ask below
    // decides.
    OpenSharedMutex();
    const Answer answer = Ask(client);
    if (answer == Answer::TakesOurToken)
        return std::nullopt;
    LogLine(Ansi(std::string("aria2 已启动, 但") +
                 (answer == Answer::Silent ? "没有响应" : "不接受本启动器的口令") + "\n"));
    // Any answer but taking our token is a failure: silence as not answering, a refusal or a
    // secret-less aria2 as foreign.
    if (answer == Answer::Silent)
        return DownloadFailure(DownloadFailure::Kind::Aria2NotAnswering,
                               "nothing answers on " + m_settings.serverUrl + " after the start");
    return DownloadFailure(DownloadFailure::Kind::Aria2Foreign,
                           "the aria2 on " + m_settings.serverUrl +
                               " does not take the secret after the start");
}

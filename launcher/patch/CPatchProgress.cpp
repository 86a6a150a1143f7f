/*
 * Drives patch runs on a single worker thread. Each try reads the server from the config and runs
 * a PatchSession with this object as its event sink. It then logs what happened and either retries
 * after a countdown or concludes. Status texts go to the StatusModel, with per-file ones passing
 * through the StatusThrottle, and every log line is converted to GBK bytes before PatchLog gets
 * it. m_stopMutex and m_stopChanged carry the stop, repair and run-going state between the worker
 * and the threads that call StartRepair, RequestStop or RunGoing; every pause waits on that
 * condition variable, so a stop wakes it.
 */
#include "CPatchProgress.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "PatchFailureText.h"
#include "PatchLog.h"
#include "ProcessScan.h"
#include "RestarterProgram.h"
#include "ServerAddress.h"
#include "autopatcher/client/RestartScript.h"
#include "launcher/core/StatusModel.h"
#include "platform/AnsiText.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace {

using End = autopatcher::PatchSession::End;
using autopatcher::RestartScript;

constexpr const char* kApplicationName = "kmzb";
constexpr const char* kGameClientProgram = "Corvale.exe";
// Finish sleeps this many times for Setup::windDownPause, so with the default 100 ms the wind-down
// lasts up to 1.4 s; a stop cuts it short.
constexpr int kWindDownPauses = 14;
// Files a failed run names in the log one by one; the rest are counted.
constexpr std::size_t kFailedFilesListed = 100;

// Failures the worker tries again after a pause; the others end the run or leave it waiting.
bool IsRetried(End end)
{
    switch (end) {
    case End::CannotConnect:
    case End::NotAutopatcher:
    case End::ConnectionLost:
    case End::Stalled:
    case End::RepositoryError:
    case End::FilesNotUpdated:
        return true;
    default:
        return false;
    }
}

// Log lines are GBK bytes, so texts built as QString are converted before PatchLog gets them.
std::string Ansi(const QString& text)
{
    return platform::ToAnsi(text);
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
    // The thread runs on this object, so the destructor stops it and joins it before the members
    // go away.
    StopAndWait();
}

void CPatchProgress::StartPatchWorker()
{
    // The lock makes the check and SpawnWorker one step, so two callers cannot start two threads.
    std::lock_guard lock(m_stopMutex);
    if (!m_workerStarted)
        SpawnWorker(false);
}

bool CPatchProgress::StartRepair()
{
    {
        std::lock_guard lock(m_stopMutex);
        // A repair only starts between runs, and once a stop was asked for nothing new may begin.
        if (m_stopRequested.load() || m_runGoing)
            return false;
        // With no worker yet, the first run itself is the repair and reads every file.
        if (!m_workerStarted) {
            SpawnWorker(true);
            return true;
        }
        // Otherwise the worker is waiting in WorkerLoop or WaitForStopOrRepair; setting m_runGoing
        // here, before it wakes, makes RunGoing true at once and makes a second StartRepair fail.
        m_runGoing = true;
        m_repairRequested = true;
    }
    // Notified after the lock is released, so the woken worker does not block on it at once.
    m_stopChanged.notify_all();
    return true;
}

// Called with m_stopMutex held, once.
void CPatchProgress::SpawnWorker(bool verify)
{
    // The state is set before the thread exists, so RunGoing is true as soon as this returns, and
    // the worker sees m_verify when its first PrepareTry reads it.
    m_workerStarted = true;
    m_runGoing = true;
    m_verify = verify;
    m_worker = std::thread([this] { WorkerLoop(); });
}

bool CPatchProgress::RunGoing()
{
    std::lock_guard lock(m_stopMutex);
    return m_runGoing.load();
}

// Each run, then a wait for a repair request; the thread ends with a stop request.
void CPatchProgress::WorkerLoop()
{
    for (;;) {
        RunPatch();
        std::unique_lock lock(m_stopMutex);
        // A repair requested while RunPatch was still waiting after a refused request has already
        // claimed the next run, so m_runGoing stays true for it.
        if (!m_repairRequested)
            m_runGoing = false;
        // The predicate absorbs spurious wake-ups and a notify that came before the wait began.
        m_stopChanged.wait(lock, [this] { return m_stopRequested.load() || m_repairRequested; });
        if (m_stopRequested.load())
            return;
        m_repairRequested = false;
        m_runGoing = true;
        // Every run started from here is a repair, so it reads every file.
        m_verify = true;
    }
}

// The run has ended but its last text stays: a repair may start a new one, a stop ends it.
void CPatchProgress::WaitForStopOrRepair()
{
    std::unique_lock lock(m_stopMutex);
    if (!m_repairRequested)
        m_runGoing = false;
    m_stopChanged.wait(lock, [this] { return m_stopRequested.load() || m_repairRequested; });
}

void CPatchProgress::RequestStop()
{
    {
        std::lock_guard lock(m_stopMutex);
        // Stored under the mutex so that a waiter that has just checked its predicate cannot miss
        // the notify below.
        m_stopRequested.store(true);
    }
    m_stopChanged.notify_all();
    // The session gets its own stop request, for a try that is under way rather than in a pause.
    m_session.RequestStop();
}

void CPatchProgress::StopAndWait()
{
    RequestStop();
    // Joining its own thread would throw std::system_error, so a call made on the worker thread
    // only requests the stop.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

void CPatchProgress::SetStatusText(int slot, std::string_view ansiText)
{
    // The StatusThrottle may hold the text and hand it to the model later, at most once per
    // statusInterval.
    m_texts.Set(slot, ansiText);
}

void CPatchProgress::SetText(int slot, const char* utf8Text)
{
    SetText(slot, QString::fromUtf8(utf8Text));
}

// The run's own texts go straight to the model, after any per-file text still held.
void CPatchProgress::SetText(int slot, const QString& text)
{
    // Flushing first keeps the order: a held per-file text could otherwise reach the model after
    // this one and overwrite it.
    m_texts.Flush();
    m_model.SetStatusTextUnicode(slot, text);
}

bool CPatchProgress::TakeFirstProgress()
{
    // True once per try, because PrepareTry clears the flag.
    if (m_firstProgressSeen)
        return false;
    m_firstProgressSeen = true;
    return true;
}

void CPatchProgress::RunPatch()
{
    // Setup fields left empty fall back to the program directory and to patcher.log inside the
    // install directory.
    const std::filesystem::path installDirectory =
        m_setup.installDirectory.empty() ? platform::ProgramDirectory() : m_setup.installDirectory;
    PatchLog log(m_setup.logFile.empty() ? installDirectory / PatchLog::kFileName : m_setup.logFile);
    // A new PatchLog is opened and rotated each time RunPatch starts, repairs included.
    log.Rotate();
    // Session events write through m_log, so they may only arrive while this local PatchLog lives;
    // the pointer is cleared at the end.
    m_log = &log;
    // number counts tries from 1 and picks each pause from the retry schedule; a stop between
    // tries also ends the loop.
    for (int number = 1; !m_stopRequested.load(); ++number) {
        const Try attempt = PrepareTry(installDirectory, number);
        const autopatcher::PatchSession::Outcome outcome = m_session.Run(attempt.options, *this);
        // Per-file texts still held go out before the try's summary and failure text.
        m_texts.Flush();
        // The summary counts every notice, including those past the per-kind line limit.
        if (const QString summary = m_tally.Summary(); !summary.isEmpty())
            m_log->Write(Ansi(summary));
        // The text is empty for Finished, RestartNeeded and Stopped.
        const QString failure = PatchFailureText::Describe(outcome, attempt.server);
        LogOutcome(outcome, failure);
        // Stopped is not retried, so a stop during a try goes through Conclude and ends the run.
        if (!IsRetried(outcome.end)) {
            Conclude(outcome, installDirectory);
            break;
        }
        // The percent line is blanked while the countdown shows on the status line.
        SetText(StatusModel::PercentLine, QString());
        if (!WaitToRetry(failure, m_setup.retry.PauseBefore(number)))
            break;
        // Runs on the worker thread before the next PrepareTry.
        if (m_hooks.onRetry)
            m_hooks.onRetry();
    }
    m_log = nullptr;
}

// Reads where the server is (the settings may have changed since the last try), starts the
// display afresh and says in the log what this try is about.
CPatchProgress::Try CPatchProgress::PrepareTry(const std::filesystem::path& installDirectory, int number)
{
    const LauncherConfig config(m_setup.configFile);
    const std::string serverName = config.UpdateServerIP();
    Try attempt;
    // The log line below shows this resolved host, with the configured name in brackets beside it.
    attempt.options.host = ResolveUpdateServer(serverName);
    // The transport takes the low 16 bits of the number.
    attempt.options.port = static_cast<unsigned short>(config.UpdateServerPort());
    attempt.options.application = kApplicationName;
    attempt.options.directory = installDirectory.string();
    // The command file sits in the install directory; RestartHandOff passes its bare name, with
    // that directory as the working directory.
    attempt.options.restartFile = installDirectory.string() + "/" + RestartScript::kCommandFileName;
    attempt.options.restartProgram = RestartScript::kRestarterProgram;
    attempt.options.timeouts = m_setup.timeouts;
    // m_verify is set by SpawnWorker or WorkerLoop under the mutex before this read on the worker
    // thread.
    attempt.options.verify = m_verify;
    const std::string where = attempt.options.host + ":" + std::to_string(attempt.options.port);
    attempt.server = QString::fromStdString(where);

    // Counters and bars start from zero each try, so a retry shows nothing left over from the
    // failed one.
    m_firstProgressSeen = false;
    m_tally.Reset();
    m_downloadedFiles = 0;
    m_verifiedFiles = 0;
    m_model.overallProgress.store(0.0f);
    m_model.fileProgress.store(0.0f);
    SetText(StatusModel::CountLine, "0/0");
    SetText(StatusModel::PercentLine, "0%");
    SetText(StatusModel::StatusLine, "查找更新服务器...");
    // serverName and the directory are appended as raw bytes without conversion.
    m_log->Write(Ansi(QStringLiteral("第%1次连接更新服务器 %2 (配置为 ").arg(number).arg(attempt.server)) +
                 serverName + Ansi(QStringLiteral("), 安装目录 ")) + attempt.options.directory);
    if (m_verify)
        m_log->Write("修复游戏文件: 逐个校验每个文件", "");
    SetText(StatusModel::StatusLine, "正在连接更新服务器...");
    return attempt;
}

void CPatchProgress::Conclude(const autopatcher::PatchSession::Outcome& outcome,
                              const std::filesystem::path& installDirectory)
{
    switch (outcome.end) {
    case End::Finished:
        Finish();
        break;
    case End::RestartNeeded:
        RestartHandOff(installDirectory);
        // The process ends with code 1; when the hook returns instead, the break ends RunPatch as
        // after a stop.
        if (m_hooks.exitProcess) {
            m_hooks.exitProcess(1); // returns only in tests
        } else {
            // At once and from this thread: no static destructor may run under the window.
            std::fflush(nullptr);
            // std::_Exit does not flush streams, so buffered output such as RestartHandOff's
            // stderr message is flushed first.
            std::_Exit(1);
        }
        break;
    case End::RequestRefused:
        // Nothing a retry would cure: the text stays until the launcher closes or a repair is
        // asked for.
        SetText(StatusModel::StatusLine, "更新失败");
        // This also returns on a repair request; RunPatch then ends and WorkerLoop starts the
        // repair run.
        WaitForStopOrRepair();
        break;
    case End::TransportFailed:
        // Set without a wait: the worker then waits in WorkerLoop with no run going, and the text
        // stays.
        SetText(StatusModel::StatusLine, "开启TCP链接失败,端口是否被占用?");
        break;
    // Stopped lands here and ends the run with its texts left as they are.
    default:
        break;
    }
}

// Everything is in place: the bars full, then the core resource check, then a short wind-down.
void CPatchProgress::Finish()
{
    SetText(StatusModel::PercentLine, "0%");
    m_model.overallProgress.store(1.0f);
    m_model.fileProgress.store(1.0f);
    SetText(StatusModel::StatusLine, "开始更新核心资源...");
    m_model.fileProgress.store(0.0f);
    // The check runs on the worker thread and blocks it until done, with the file bar reset to
    // zero first.
    if (m_hooks.checkCoreResources)
        m_hooks.checkCoreResources();
    // Each pause returns early on a stop, which ends the wind-down.
    for (int i = 0; i < kWindDownPauses; ++i) {
        if (!SleepUnlessStopped(m_setup.windDownPause))
            break;
    }
}

// Shows the failure with a countdown to the next try; false when a stop came first.
bool CPatchProgress::WaitToRetry(const QString& failure, std::chrono::milliseconds pause)
{
    using namespace std::chrono;
    // duration<double> gives fractional seconds, so a 2500 ms pause logs as 2.5.
    m_log->Write(Ansi(QStringLiteral("%1秒后重试").arg(duration<double>(pause).count())));
    const auto until = steady_clock::now() + pause;
    for (;;) {
        // The time left is recomputed from the steady clock each round, so late wake-ups do not
        // add up.
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0)
            return !m_stopRequested.load();
        // With a 2500 ms pause, 3 seconds show and it sleeps 500 ms, then 2 shows and it sleeps
        // 1000 ms, then 1 shows and it sleeps 1000 ms, then nothing is left.
        SetText(StatusModel::StatusLine, PatchFailureText::WithCountdown(failure, left));
        // Until the shown number of seconds goes down by one.
        const milliseconds step = left % 1000 == 0ms ? 1000ms : left % 1000;
        if (!SleepUnlessStopped(step))
            return false;
    }
}

bool CPatchProgress::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_stopMutex);
    // wait_for with a predicate returns the predicate's value, which is true on a stop, so this is
    // true only when the full time passed without one.
    return !m_stopChanged.wait_for(lock, duration, [this] { return m_stopRequested.load(); });
}

void CPatchProgress::LogOutcome(const autopatcher::PatchSession::Outcome& outcome, const QString& shown)
{
    // Finished, RestartNeeded and Stopped get a line of their own and no failure text;
    // FilesNotUpdated lists its files first and then falls through to the shared line.
    switch (outcome.end) {
    case End::Finished:
        m_log->Write("更新完成", "");
        return;
    case End::RestartNeeded:
        m_log->Write("需要重启以完成更新", "");
        return;
    case End::Stopped:
        m_log->Write("更新已停止", "");
        return;
    case End::FilesNotUpdated:
        LogFailedFiles(outcome.failedFiles);
        break;
    default:
        break;
    }
    // The shown failure text, then the session's detail bytes as they are.
    m_log->Write(Ansi(shown) + " | " + outcome.detail);
}

void CPatchProgress::LogFailedFiles(const std::map<std::string, platform::Error>& failed)
{
    std::size_t listed = 0;
    for (const auto& [name, why] : failed) {
        // The check comes before the line, so with 250 failures the first 100 are listed and one
        // line counts the other 150; std::map yields them in name order.
        if (listed++ == kFailedFilesListed) {
            m_log->Write(
                Ansi(QStringLiteral("另有%1个文件无法更新").arg(failed.size() - kFailedFilesListed)));
            break;
        }
        m_log->Write(Ansi(QStringLiteral("无法更新文件 ")) + name + ": " + why.message);
    }
}

void CPatchProgress::OnTemporaryFilesRemoved(int count)
{
    m_log->Write(Ansi(QStringLiteral("删除了上次中断的更新留下的%1个临时文件").arg(count)));
}

void CPatchProgress::OnConnected()
{
    m_log->Write("已连接更新服务器", "");
}

void CPatchProgress::OnRequestSent()
{
    SetText(StatusModel::StatusLine, "准备开始更新...");
    m_log->Write("已请求更新 ", kApplicationName);
}

void CPatchProgress::OnFile(const autopatcher::FileNotice& notice)
{
    // Only the first lines of each kind are logged one by one, but every notice still reaches
    // TestCB for the display.
    if (m_tally.Count(notice.kind)) {
        std::string line = Ansi(QString::fromUtf8(NoticeTally::LineWords(notice.kind))) + notice.name;
        // A notice without a reason message gets the bare name.
        if (!notice.reason.message.empty())
            line += ": " + notice.reason.message;
        m_log->Write(line);
    }
    m_callback.OnFile(notice);
}

void CPatchProgress::OnFileProgress(const autopatcher::FileProgress& progress)
{
    m_callback.OnFileProgress(progress);
}

void CPatchProgress::RestartHandOff(const std::filesystem::path& installDirectory)
{
    SetText(StatusModel::StatusLine, "重启以完成更新");

    // Scans the running processes for the game client; if it is found, the player is asked to
    // close it.
    if (ProcessScan(m_setup.procRoot).IsProgramRunning(kGameClientProgram)) {
        const QString text = QStringLiteral(
            "系统发现您正在运行另一个Orvanna客户端,\n请先关闭Orvanna客户端,再点击\"确定\"按钮完成更新!");
        // The message box blocks the worker until it is closed, so the restarter starts only
        // afterwards; without the hook the text goes to stderr and nothing waits.
        if (m_hooks.showMessage)
            m_hooks.showMessage(text);
        else
            std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    }

    // Started in the install directory, where the bare command file name and the command
    // file's relative targets point.
    platform::StartOptions options;
    // The restarter is started just before Conclude ends this process.
    options.newSession = true;
    options.discardOutput = true;
    options.workingDirectory = installDirectory;
    const std::filesystem::path restarter = FindRestarter(installDirectory);
    // An empty path from FindRestarter counts as not found; either failure is only logged, and
    // Conclude exits anyway.
    if (restarter.empty() ||
        !platform::StartProcess(std::vector<std::string>{restarter.string(), RestartScript::kCommandFileName},
                                options)) {
        std::fprintf(stderr, "Cannot start the restarter %s\n", RestartScript::kRestarterProgram);
        m_log->Write("无法启动 ", RestartScript::kRestarterProgram);
    }
}

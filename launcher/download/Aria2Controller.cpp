/*
 * Keeps one task per queued file and moves it through hand-off, polling, arrival and retry. Hand
 * gives a task to aria2 with addUri; PollDownloads, at most once a second, calls Follow for
 * running tasks and Retry for waiting ones that are due. Follow leads to Arrived, which installs
 * the checked file and tells the handler, or to Fail, which schedules the next try from the
 * failure count. While m_unusable is set, Hand fails tasks without calling aria2.
 */
#include "Aria2Controller.h"

#include <QString>
#include <ctime>
#include <filesystem>

#include "launcher/download/Aria2Process.h"
#include "launcher/download/Aria2RpcClient.h"
#include "launcher/download/DownloadOutput.h"
#include "launcher/download/ResourcePath.h"
#include "launcher/download/RetryPause.h"
#include "launcher/download/StagedDownload.h"
#include "platform/AnsiText.h"

namespace {

constexpr std::uint32_t kPollIntervalMs = 1000;
// Beyond the end of any waiting queue of aria2, which therefore appends the download.
constexpr int kQueueEnd = 1000000;

std::filesystem::path CurrentDirectory()
{
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

std::string Utf8(std::string_view ansi)
{
    return platform::FromAnsi(ansi).toUtf8().toStdString();
}

// A path (UTF-8 on this platform) for a GBK log line.
std::string AnsiPath(const std::filesystem::path& path)
{
    return Ansi(path.string());
}

bool Stopped(const std::string& status)
{
    return status == "error" || status == "removed";
}

} // namespace

CAria2Controller::CAria2Controller(std::string_view commandLine, CompletionHandler completionHandler,
                                   Aria2Settings settings)
    : m_settings(std::move(settings)), m_completionHandler(std::move(completionHandler))
{
    // Filled before Aria2Process is built, so aria2's working directory and the staging paths here
    // use the same folder.
    if (m_settings.installDirectory.empty())
        m_settings.installDirectory = CurrentDirectory();
    m_process = std::make_unique<Aria2Process>(commandLine, m_settings);
    m_client =
        std::make_unique<Aria2RpcClient>(m_settings.serverUrl, m_process->Secret(), m_settings.timeoutMs);
    StartAria2();
    // Init reports only the client's setup fault; "0" is a caller text the Init lines ignore. A
    // failed start does not stop construction: m_unusable carries it to later hand-offs.
    ReportRpcResult(CallKind::Init, "0", m_client->SetupFault());
}

CAria2Controller::~CAria2Controller() = default;

std::uint32_t CAria2Controller::Now() const
{
    // An injected clock replaces the monotonic one; milliseconds are cut to 32 bits and wrap after
    // about 49.7 days, which the difference-based comparisons in PollDownloads tolerate.
    if (m_settings.clock)
        return m_settings.clock();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

bool CAria2Controller::HoldsSharedMutex() const
{
    return m_process->HoldsSharedMutex();
}

const std::string& CAria2Controller::Secret() const
{
    return m_process->Secret();
}

bool CAria2Controller::StartAria2()
{
    m_unusable = m_process->Start(*m_client, true);
    // Only a program that could not be launched counts as a failed start; an aria2 found foreign
    // or silent still gives true while m_unusable is set.
    return !m_unusable || m_unusable->Which() != DownloadFailure::Kind::Aria2NotStarted;
}

void CAria2Controller::SetDownloadLimit(std::string_view limit)
{
    m_downloadLimit = std::string(limit);
}

std::vector<std::string> CAria2Controller::MirrorUrls(std::string_view baseList,
                                                      std::string_view resourceName)
{
    std::vector<std::string> urls;
    // Example with name "x": "a/;b/;c/" gives "a/x" and "b/x", the piece after the last ";" is not
    // used; "a/" alone gives "a/x".
    if (baseList.find(';') == std::string_view::npos) {
        urls.push_back(std::string(baseList) + std::string(resourceName));
        return urls;
    }
    size_t start = 0;
    for (size_t end = baseList.find(';'); end != std::string_view::npos; end = baseList.find(';', start)) {
        urls.push_back(std::string(baseList.substr(start, end - start)) + std::string(resourceName));
        start = end + 1;
    }
    return urls;
}

bool CAria2Controller::QueueDownload(std::string_view baseList, std::string_view resourceName,
                                     std::string_view targetDir, std::string_view digest)
{
    if (!InstallRelativePath(targetDir, resourceName)) {
        LogLine(Ansi("拒绝安装目录以外的路径: ") + std::string(targetDir) + std::string(resourceName) + "\n");
        return false;
    }
    DownloadTask task;
    task.status = "d_init";
    task.resourceName = resourceName;
    task.baseList = baseList;
    task.targetDir = targetDir;
    task.digest = digest;
    m_tasks.push_back(std::move(task));
    Hand(m_tasks.back());
    return true;
}

void CAria2Controller::Hand(DownloadTask& task)
{
    // While aria2 is unusable no call is made: the task fails at once and waits for Retry, which
    // may start aria2 again.
    if (m_unusable) {
        const platform::Error fault = platform::Fail("aria2 cannot be used: " + m_unusable->LogText());
        ReportRpcResult(CallKind::Queue, task.resourceName, &fault);
        Fail(task, *m_unusable);
        return;
    }
    // Downloaded beside its place under a temporary name; it replaces the file there once checked.
    const StagedDownload staged(m_settings.installDirectory /
                                *InstallRelativePath(task.targetDir, task.resourceName));
    const std::filesystem::path directory = staged.Target().parent_path();
    std::vector<std::string> urls;
    for (const auto& url : MirrorUrls(task.baseList, task.resourceName))
        urls.push_back(Utf8(url)); // XML-RPC strings are UTF-8; the list files are GBK.
    const Aria2RpcClient::Options options = {
        {"dir", directory.string()},
        {"out", staged.Staged().filename().string()},
        // A leftover of an earlier try is continued with aria2's control file, or replaced.
        {"allow-overwrite", "true"},
        {"auto-file-renaming", "false"},
        {"split", "20"},
        {"max-connection-per-server", "10"},
        {"min-split-size", "2M"},
        {"max-concurrent-downloads", "4"},
        {"max-download-limit", m_downloadLimit},
    };
    auto gid = m_client->AddUri(urls, options, kQueueEnd);
    if (!ReportRpcResult(CallKind::Queue, task.resourceName, gid ? nullptr : &gid.Failure())) {
        Fail(task, DownloadFailure::FromRpcFault(gid.Failure()));
        return;
    }
    task.gid = gid.Value();
    task.status = "d_init";
    task.completedLength = 0;
    task.totalLength = 0;
    ConsoleLine(stdout, "The DownloadGID is " + task.gid + "\n");
    LogLine(Ansi("新任务下载,等待拷贝路径为 ") + task.targetDir + " ......\n");
    LogLine(Ansi("任务 ") + task.gid + Ansi(" 下载到 ") + AnsiPath(staged.Staged()) + "\n");
}

bool CAria2Controller::PollDownloads()
{
    const std::uint32_t now = Now();
    // The unsigned difference stays right across the wrap: last 0xFFFFFF00 and now 0x300 give
    // 0x400, 1024 ms, so the pass runs.
    if (static_cast<std::uint32_t>(now - m_lastPoll) < kPollIntervalMs)
        return false;
    m_lastPoll = now;
    if (!m_completionHandler)
        return false;

    // Reset each pass so that several waiting tasks that lost aria2 lead to a single start
    // attempt.
    m_startTriedThisPass = false;
    for (auto& task : m_tasks) {
        if (task.status == "complete")
            continue;
        // retryAt is compared as a signed difference so a due time just before the wrap still
        // counts as reached: retryAt 0xFFFFFF00 and now 0x100 give +0x200.
        if (!task.waiting)
            Follow(task);
        else if (static_cast<std::int32_t>(now - task.retryAt) >= 0)
            Retry(task);
    }
    return true;
}

void CAria2Controller::Follow(DownloadTask& task)
{
    auto status = m_client->TellStatus(task.gid);
    // A failed tellStatus keeps the gid, so Retry can ask aria2 about the same download once more
    // before handing it again.
    if (!status) {
        ReportRpcResult(CallKind::Complete, task.resourceName, &status.Failure());
        Fail(task, DownloadFailure::FromRpcFault(status.Failure()));
        return;
    }
    task.status = status.Value().status;
    task.completedLength = status.Value().completedLength;
    task.totalLength = status.Value().totalLength;
    if (task.status == "complete") {
        Arrived(task);
    } else if (Stopped(task.status)) {
        (void)m_client->RemoveDownloadResult(task.gid);
        // A stopped download is dropped from aria2's result list and forgotten, so Retry hands a
        // fresh one.
        task.gid.clear();
        Fail(task, DownloadFailure::FromStatus(status.Value()));
    }
}

void CAria2Controller::Arrived(DownloadTask& task)
{
    const StagedDownload staged(m_settings.installDirectory /
                                *InstallRelativePath(task.targetDir, task.resourceName));
    std::error_code ec;
    // Looked at before Install, which puts the file there; symlink_status also counts a dangling
    // link as present.
    const bool replacing = std::filesystem::exists(std::filesystem::symlink_status(staged.Target(), ec));
    if (auto failure = staged.Install(task.digest)) {
        // A file that fails the check or the move is downloaded anew: its aria2 result is removed
        // and the gid cleared so Retry goes straight to Hand.
        task.status = "d_init";
        (void)m_client->RemoveDownloadResult(task.gid);
        task.gid.clear();
        Fail(task, *failure);
        return;
    }
    task.status = "complete";
    task.failures = 0;
    task.lastFailure.reset();
    if (replacing)
        LogLine(Ansi("上个版本同名文件 ") + AnsiPath(staged.Target()) + Ansi(" 已被新文件替换\n"));
    ReportRpcResult(CallKind::Complete, task.resourceName);
    // Called only here, right after the status became complete, so later passes skip the task and
    // the handler hears each task once.
    m_completionHandler(task.resourceName);
}

void CAria2Controller::Retry(DownloadTask& task)
{
    task.waiting = false;
    LogLine(Ansi("核心资源 ") + task.resourceName + Ansi(" 第 ") + std::to_string(task.failures) +
            Ansi(" 次重试......\n"));
    // aria2 counts as lost when the last start left it unusable or this task last failed on aria2
    // not answering; only then is it started again, with no message to the player.
    const bool aria2Lost =
        m_unusable ||
        (task.lastFailure && (task.lastFailure->Which() == DownloadFailure::Kind::Aria2NotAnswering));
    if (aria2Lost && !m_startTriedThisPass) {
        m_startTriedThisPass = true;
        m_unusable = m_process->Start(*m_client, false);
    }
    if (!task.gid.empty() && !m_unusable) {
        // The download may still be aria2's: one that was only slow to answer goes on as it is.
        if (auto status = m_client->TellStatus(task.gid)) {
            // A download aria2 still runs or holds is followed again from the next pass; a
            // complete one is installed now without handing it again.
            if (!Stopped(status.Value().status)) {
                task.status = status.Value().status;
                if (task.status == "complete")
                    Arrived(task);
                return;
            }
            (void)m_client->RemoveDownloadResult(task.gid);
        }
        task.gid.clear();
    }
    Hand(task);
}

void CAria2Controller::Fail(DownloadTask& task, DownloadFailure failure)
{
    ++task.failures;
    const std::uint32_t pause =
        RetryPause(task.failures, m_settings.firstRetryPauseMs, m_settings.longestRetryPauseMs);
    task.retryAt = Now() + pause;
    task.waiting = true;
    task.completedLength = 0;
    task.totalLength = 0;
    LogLine(Ansi("核心资源 ") + task.resourceName + Ansi(" 下载失败: ") + Ansi(failure.LogText()) + ", " +
            std::to_string((pause + 999) / 1000) + Ansi(" 秒后第 ") + std::to_string(task.failures) +
            Ansi(" 次重试\n"));
    // Moved last because the log line above still reads the failure; Retry reads it to decide on a
    // restart.
    task.lastFailure = std::move(failure);
}

bool CAria2Controller::ReportRpcResult(CallKind kind, std::string_view text, const platform::Error* fault)
{
    const Aria2CallReport report(kind, text, fault);
    ConsoleLine(stderr, report.ConsoleLine());
    LogLine(report.LogLine());
    return fault == nullptr;
}

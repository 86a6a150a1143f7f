/*
 * Checks the install's core resources against a listed MD5 and has aria2 fetch the missing or
 * differing ones. CheckCoreResources starts the downloader, makes the aria2 controller, and reads
 * the path table and the resource list. It digests the present files in parallel, queues downloads
 * and counts them in m_total, and finally starts the poll timer. After that, PollDownloads
 * refreshes the progress from the controller's tasks, and OnCoreResourceDone, which the controller
 * calls per finished resource, raises m_done and enables entering the game at the total.
 */
#include "CoreResourceCheck.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "launcher/core/DownloaderLog.h"
#include "launcher/core/StatusModel.h"
#include "launcher/download/CoreResourceFiles.h"
#include "launcher/download/DownloaderProcess.h"
#include "launcher/download/FileMd5.h"
#include "launcher/download/Md5Pipeline.h"
#include "launcher/download/ResourcePath.h"
#include "platform/AnsiText.h"

namespace {

const char* const kResourcePathFile = "MiniData/MiniResourcePath.cfg";
const char* const kResourceListFile = "MiniData/CoreResource.txt";
const char* const kBaseListKey = "CorePath";
const char* const kTargetDirKey = "CoreResourcePathForLauncher";

QString UpToDateText()
{
    return QStringLiteral("目前已是最新版本,点击\"进入游戏\"进入Orvanna!");
}

QString WaitingText(int total)
{
    return QStringLiteral("需要更新%1个核心资源,请稍等...").arg(total);
}

struct ResourceLine
{
    bool listed = false; // six fields and "0" in the second
    std::string name;
    std::string digest;
    std::optional<std::filesystem::path> path; // inside the install directory
};

} // namespace

CCoreResourceCheck::CCoreResourceCheck(StatusModel& status, CoreResourceCallbacks callbacks,
                                       CoreResourceSettings settings)
    : m_status(status), m_callbacks(std::move(callbacks)), m_settings(std::move(settings))
{
}

CCoreResourceCheck::~CCoreResourceCheck() = default;

// A key missing from the table reads as "".
std::string CCoreResourceCheck::Value(const std::string& key) const
{
    const auto it = m_table.find(key);
    return it == m_table.end() ? std::string() : it->second;
}

// symlink_status counts a dangling link as present; an error reading the status counts as absent.
bool CCoreResourceCheck::CoreFileExists(std::string_view name) const
{
    const auto path = InstallRelativePath(Value(kTargetDirKey), name);
    std::error_code ec;
    return path && std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

// A name that resolves outside the install directory always counts as differing.
bool CCoreResourceCheck::CoreFileDiffers(std::string_view name, std::string_view digest) const
{
    const auto path = InstallRelativePath(Value(kTargetDirKey), name);
    if (!path)
        return true;
    return FileMd5Hex(*path) != digest;
}

void CCoreResourceCheck::CheckCoreResources()
{
    // The injected hook, when set, replaces StartDownloader entirely.
    if (m_settings.startDownloader)
        m_settings.startDownloader();
    else
        StartDownloader();

    // The settings are copied so that the callbacks' message box can fill in when none is set,
    // without changing m_settings.
    Aria2Settings aria2 = m_settings.aria2;
    if (!aria2.showMessage)
        aria2.showMessage = m_callbacks.showMessage;
    // The controller reports each finished resource through OnCoreResourceDone, which is why
    // m_done and m_total are atomics.
    m_controller = std::make_unique<CAria2Controller>(
        m_settings.aria2CommandLine, [this](const std::string& name) { OnCoreResourceDone(name); },
        std::move(aria2));
    m_controller->SetDownloadLimit("0");
    // The counters are reset before any download is queued, so a second check starts from 0/0.
    m_total = 0;
    m_done = 0;

    // On a read failure the controller exists but holds nothing, and the poll timer is never
    // started.
    if (!ReadMiniResourcePath(kResourcePathFile, m_table)) {
        if (m_callbacks.showMessageAndExit)
            m_callbacks.showMessageAndExit(QStringLiteral("打开MiniResourcePath.cfg失败,请检查路径!"));
        return;
    }
    std::vector<std::string> lines;
    if (!ReadCoreResourceList(kResourceListFile, lines)) {
        if (m_callbacks.showMessageAndExit)
            m_callbacks.showMessageAndExit(QStringLiteral("打开CoreResource.txt失败,请检查路径!"));
        return;
    }

    const std::string baseList = Value(kBaseListKey);
    const std::string targetDir = Value(kTargetDirKey);

    // Existence is known up front, so every present file can be digested ahead of the
    // list walk, on all processors; the walk still takes the results in list order.
    std::vector<ResourceLine> resources(lines.size());
    std::vector<std::optional<std::filesystem::path>> toDigest(lines.size());
    // A line is used only with six tab fields and "0" in the second.
    // "a\t0\tb\tCore.pak\t<md5>\tc", for example, gives name Core.pak and digest <md5>.
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto fields = SplitFields(lines[i], '\t');
        if (fields.size() != 6 || fields[1] != "0")
            continue;
        ResourceLine& resource = resources[i];
        resource.listed = true;
        resource.name = fields[3];
        resource.digest = fields[4];
        resource.path = InstallRelativePath(targetDir, resource.name);
        std::error_code ec;
        if (resource.path && std::filesystem::exists(std::filesystem::symlink_status(*resource.path, ec)))
            toDigest[i] = resource.path;
    }
    // Files that are absent or outside the install have no path here and are not digested.
    Md5Pipeline digests(std::move(toDigest), m_settings.hashThreads);

    const int count = static_cast<int>(lines.size());
    // The status counter runs over every line, listed or not, so it ends at the file's line count.
    for (int i = 0; i < count; ++i) {
        m_status.SetStatusTextUnicode(StatusModel::StatusLine,
                                      QStringLiteral("正在检查核心资源: %1/%2").arg(i + 1).arg(count));
        const ResourceLine& resource = resources[static_cast<size_t>(i)];
        if (!resource.listed)
            continue;
        if (!resource.path) {
            const std::string text = platform::ToAnsi(QStringLiteral("跳过安装目录以外的核心资源: ")) +
                                     targetDir + resource.name + "\n";
            WriteDownloaderLog("%s", text.c_str());
            continue;
        }
        // An empty digest means the file was absent; a present file is queued only when its digest
        // differs from the listed one.
        const std::string digest = digests.Result(static_cast<size_t>(i));
        const bool exists = !digest.empty();
        if (!exists || digest != resource.digest) {
            // Only downloads the controller accepted are counted, so m_total is what
            // OnCoreResourceDone must reach.
            if (m_controller->QueueDownload(baseList, resource.name, targetDir, resource.digest))
                ++m_total;
        }
    }

    // With nothing queued, the game can be entered at once.
    if (m_total == 0) {
        if (m_callbacks.enableEnterGame)
            m_callbacks.enableEnterGame();
        m_status.SetStatusTextUnicode(StatusModel::StatusLine, UpToDateText());
    } else {
        m_status.SetStatusTextUnicode(StatusModel::StatusLine, WaitingText(m_total.load()));
        m_status.overallProgress = 0.0f;
        ShowDownloads(); // a download that aria2 could not take is shown at once
    }
    // File progress is set to full here.
    m_status.fileProgress = 1.0f;
    // Last: from here on the UI thread polls, and the tasks are its alone.
    if (m_callbacks.startPollTimer)
        m_callbacks.startPollTimer();
}

// The status is redrawn only when the controller reports that something changed.
void CCoreResourceCheck::PollDownloads()
{
    if (m_controller && m_controller->PollDownloads())
        ShowDownloads();
}

void CCoreResourceCheck::ShowDownloads()
{
    const int total = m_total.load();
    const int done = m_done.load();
    // Nothing is drawn when nothing was queued or all are done; OnCoreResourceDone has already set
    // the final text.
    if (total == 0 || done == total)
        return;
    // Progress of what aria2 is downloading now, from the lengths it reports.
    std::uint64_t completed = 0, length = 0;
    float arriving = 0.0f;
    const CAria2Controller::DownloadTask* nextTry = nullptr;
    const std::uint32_t now = m_controller->Now();
    // Finished tasks are skipped. Among waiting tasks, the earliest retryAt wins by signed
    // difference, so wrap-around is handled: for retryAt 0xFFFFFFF0 and 0x00000010 the difference
    // is -32, so 0xFFFFFFF0 is earlier. Active tasks of known size feed both the byte sums and the
    // per-task fractions.
    for (const auto& task : m_controller->Tasks()) {
        if (task.status == "complete")
            continue;
        if (task.waiting) {
            if (!nextTry || static_cast<std::int32_t>(task.retryAt - nextTry->retryAt) < 0)
                nextTry = &task;
        } else if (task.totalLength > 0) {
            completed += task.completedLength;
            length += task.totalLength;
            arriving += static_cast<float>(task.completedLength) / static_cast<float>(task.totalLength);
        }
    }
    // With done 2 of 4 and one task half done, overall progress is (2 + 0.5) / 4 = 0.625. Progress
    // is left as it was while no size is known.
    if (length > 0) {
        m_status.fileProgress = static_cast<float>(completed) / static_cast<float>(length);
        m_status.overallProgress = (static_cast<float>(done) + arriving) / static_cast<float>(total);
    }
    // The retry text appears only for a waiting task that has a recorded failure.
    if (!nextTry || !nextTry->lastFailure) {
        m_status.SetStatusTextUnicode(StatusModel::StatusLine, WaitingText(total));
        return;
    }
    const std::int32_t left = static_cast<std::int32_t>(nextTry->retryAt - now);
    // Milliseconds are rounded up to whole seconds: 1500 gives 2, 1000 gives 1, and a time already
    // passed gives 0.
    const int seconds = left > 0 ? (left + 999) / 1000 : 0;
    // The failure names its file; the last finished one's name in front of it would mislead.
    m_status.SetStatusText(StatusModel::PercentLine, "");
    m_status.SetStatusTextUnicode(StatusModel::StatusLine,
                                  QStringLiteral("核心资源%1下载失败(%2),%3秒后重试...")
                                      .arg(platform::FromAnsi(nextTry->resourceName),
                                           nextTry->lastFailure->Reason(), QString::number(seconds)));
}

void CCoreResourceCheck::OnCoreResourceDone(const std::string& resourceName)
{
    // The increment returns the new count, so two resources finishing together get distinct
    // values.
    const int done = ++m_done;
    const int total = m_total.load();
    // Guards against dividing by zero if this is called before any download has been counted.
    if (total > 0)
        m_status.overallProgress = static_cast<float>(done) / static_cast<float>(total);
    m_status.SetStatusTextUnicode(StatusModel::CountLine, QStringLiteral("%1/%2").arg(done).arg(total));
    m_status.SetStatusText(StatusModel::PercentLine, resourceName);
    // Reaching the total clears the file name and shows the up-to-date text, the same way an empty
    // queue does.
    if (done == total) {
        m_status.SetStatusText(StatusModel::PercentLine, "");
        m_status.SetStatusTextUnicode(StatusModel::StatusLine, UpToDateText());
        if (m_callbacks.enableEnterGame)
            m_callbacks.enableEnterGame();
    }
    if (m_callbacks.resourceDone)
        m_callbacks.resourceDone(resourceName);
}

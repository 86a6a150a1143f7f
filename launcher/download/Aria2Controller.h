#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/download/Aria2CallReport.h"
#include "launcher/download/Aria2Settings.h"
#include "launcher/download/DownloadFailure.h"

class Aria2Process;
class Aria2RpcClient;

// The launcher's downloads through aria2: has aria2 started (Aria2Process), hands it downloads
// with aria2.addUri and polls them with aria2.tellStatus (Aria2RpcClient) until each file has
// arrived, checked and in place; a failed download is tried again after growing pauses.
// Created and fed on the patch worker; polled on the UI thread only after the last download
// was queued, so no lock guards it.
class CAria2Controller
{
public:
    using CallKind = Aria2CallReport::Kind;

    struct DownloadTask
    {
        std::string gid; // empty while no download of aria2 stands for the task
        std::string status;
        std::string resourceName;
        std::string baseList;
        std::string targetDir;
        std::string digest; // the listed MD5; empty: not checked
        std::uint64_t completedLength = 0;
        std::uint64_t totalLength = 0;
        int failures = 0; // failed tries in a row
        std::optional<DownloadFailure> lastFailure;
        bool waiting = false; // failed; tried again at retryAt
        std::uint32_t retryAt = 0;
    };

    // Told once per resource that has arrived complete, checked and in its place.
    using CompletionHandler = std::function<void(const std::string& resourceName)>;

    // Without a handler the poll sends nothing.
    CAria2Controller(std::string_view commandLine, CompletionHandler completionHandler,
                     Aria2Settings settings = {});
    ~CAria2Controller();
    CAria2Controller(const CAria2Controller&) = delete;
    CAria2Controller& operator=(const CAria2Controller&) = delete;

    // Found running or started (also when it then does not answer); false when it could not be
    // started at all.
    bool StartAria2();
    void SetDownloadLimit(std::string_view limit);
    // Records a task for the file `targetDir` + `resourceName` and hands it to aria2, to arrive
    // under a temporary name and replace the file there once its MD5 is `digest`. A task that
    // aria2 could not take waits for its next try; false only for a path outside the install
    // directory, for which nothing is recorded.
    bool QueueDownload(std::string_view baseList, std::string_view resourceName, std::string_view targetDir,
                       std::string_view digest = {});
    // At most one pass a second; true when a pass ran.
    bool PollDownloads();

    // Mirror URLs: every piece of `baseList` that ends with ";" followed by the name; the whole
    // list followed by the name when there is no ";".
    static std::vector<std::string> MirrorUrls(std::string_view baseList, std::string_view resourceName);

    const std::vector<DownloadTask>& Tasks() const { return m_tasks; }
    bool HoldsSharedMutex() const;
    // Whether an aria2 that takes the launcher's secret answers (as of the last look).
    bool Usable() const { return !m_unusable.has_value(); }
    const std::string& Secret() const;
    std::uint32_t Now() const;

private:
    bool ReportRpcResult(CallKind kind, std::string_view text, const platform::Error* fault = nullptr);
    void Hand(DownloadTask& task);
    void Follow(DownloadTask& task);
    void Retry(DownloadTask& task);
    void Arrived(DownloadTask& task);
    void Fail(DownloadTask& task, DownloadFailure failure);

    Aria2Settings m_settings;
    std::unique_ptr<Aria2Process> m_process;
    std::unique_ptr<Aria2RpcClient> m_client;
    std::optional<DownloadFailure> m_unusable; // why no call goes to aria2 now
    CompletionHandler m_completionHandler;
    std::string m_downloadLimit = "0";
    std::vector<DownloadTask> m_tasks;
    std::uint32_t m_lastPoll = 0;
    bool m_startTriedThisPass = false; // aria2 is looked for at most once per poll pass
};

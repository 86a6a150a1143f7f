#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <xmlrpc-c/base.h>

#include "platform/NamedMutex.h"

// How the controller reaches aria2 and the player; the defaults are the product's.
struct Aria2Settings
{
    std::string serverUrl = "http://127.0.0.1:6800/rpc";
    // Upper bound for one RPC, so that a hung aria2 cannot hold the window for long.
    unsigned int timeoutMs = 3000;
    // Shows a text in a blocking message box with no caption and an OK button.
    std::function<void(const QString&)> showMessage;
    // Milliseconds, wrapping at 2^32 like the multimedia timer; the monotonic clock when empty.
    std::function<std::uint32_t()> clock;
};

// The launcher's client of aria2: starts it, hands it downloads with aria2.addUri and polls
// them with aria2.tellStatus until each is complete. Created and fed on the patch worker; polled
// on the UI thread only after the last download was queued, so no lock guards it.
class CAria2Controller
{
public:
    enum class CallKind
    {
        Init,
        Queue,
        Complete
    };

    struct DownloadTask
    {
        std::string gid;
        std::string status;
        std::string resourceName;
        bool failing = false; // the last status query failed; reported once per failing stretch
    };

    using CompletionHandler = std::function<void(const std::string& resourceName)>;

    explicit CAria2Controller(std::string_view commandLine, Aria2Settings settings = {});
    ~CAria2Controller();
    CAria2Controller(const CAria2Controller&) = delete;
    CAria2Controller& operator=(const CAria2Controller&) = delete;

    void Init(std::string_view commandLine);
    bool StartAria2(std::string_view commandLine);
    void SetDownloadLimit(std::string_view limit);
    bool QueueDownload(std::string_view baseList, std::string_view resourceName, std::string_view targetDir);
    // The status text, or empty when the query failed (the fault is then still pending).
    std::string TellStatus(std::string_view gid);
    void PollDownloads();
    bool ReportRpcResult(CallKind kind, std::string_view text);

    // Mirror URLs: every piece of `baseList` that ends with ";" followed by the name; the whole
    // list followed by the name when there is no ";".
    static std::vector<std::string> MirrorUrls(std::string_view baseList, std::string_view resourceName);

    CompletionHandler completionHandler;

    const std::vector<DownloadTask>& Tasks() const { return m_tasks; }
    const std::string& DownloadLimit() const { return m_downloadLimit; }
    bool HoldsSharedMutex() const { return m_sharedMutex && m_sharedMutex->IsOpen(); }

private:
    std::uint32_t Now() const;

    std::unique_ptr<platform::NamedMutex> m_sharedMutex;
    xmlrpc_env m_env;
    std::string m_downloadLimit = "0";
    Aria2Settings m_settings;
    const char* m_addMethod = "aria2.addUri";
    const char* m_statusMethod = "aria2.tellStatus";
    std::vector<DownloadTask> m_tasks;
    std::uint32_t m_lastPoll = 0;
};

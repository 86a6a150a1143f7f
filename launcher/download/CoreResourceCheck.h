#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/download/Aria2Controller.h"

class StatusModel;

// What the window supplies; each may be called from the patch worker thread.
struct CoreResourceCallbacks
{
    std::function<void()> enableEnterGame;
    // Starts the 100 ms timer that calls PollDownloads on the UI thread.
    std::function<void()> startPollTimer;
    // Blocking message box with no caption and an OK button, then the end of the process with
    // exit code 0. Should it return, the check stops there.
    std::function<void(const QString&)> showMessageAndExit;
    // A blocking message box that returns (the failed aria2 start).
    std::function<void(const QString&)> showMessage;
    // Told after OnCoreResourceDone has updated the counters and texts.
    std::function<void(const std::string& resourceName)> resourceDone;
};

struct CoreResourceSettings
{
    std::string aria2CommandLine = DefaultAria2CommandLine();
    Aria2Settings aria2;
    std::function<void()> startDownloader; // empty: StartDownloader()
    unsigned int hashThreads = 0;          // 0: one per processor
};

// The core resource step after patching: start the download programs, test each listed
// resource against its MD5 and hand the missing or changed ones to aria2. Runs on the patch
// worker; PollDownloads and OnCoreResourceDone run on the UI thread, from the poll timer that
// the check starts last.
class CCoreResourceCheck
{
public:
    CCoreResourceCheck(StatusModel& status, CoreResourceCallbacks callbacks,
                       CoreResourceSettings settings = {});
    ~CCoreResourceCheck();
    CCoreResourceCheck(const CCoreResourceCheck&) = delete;
    CCoreResourceCheck& operator=(const CCoreResourceCheck&) = delete;

    void CheckCoreResources();
    // One poll of aria2 (at most one pass a second), then the status shows how the downloads
    // stand: their progress, or which failed, why, and when it is tried again.
    void PollDownloads();
    void OnCoreResourceDone(const std::string& resourceName);

    bool CoreFileExists(std::string_view name) const;
    bool CoreFileDiffers(std::string_view name, std::string_view digest) const;

    // Null until CheckCoreResources created it; the poll timer starts only afterwards.
    CAria2Controller* Controller() const { return m_controller.get(); }
    int CoreResourceTotal() const { return m_total.load(); }
    int CoreResourceDone() const { return m_done.load(); }

private:
    std::string Value(const std::string& key) const;
    void ShowDownloads();

    StatusModel& m_status;
    CoreResourceCallbacks m_callbacks;
    CoreResourceSettings m_settings;
    std::unique_ptr<CAria2Controller> m_controller;
    std::map<std::string, std::string> m_table;
    std::atomic<int> m_total{0};
    std::atomic<int> m_done{0};
};

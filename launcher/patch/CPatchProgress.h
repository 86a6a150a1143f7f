#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "NoticeTally.h"
#include "RetrySchedule.h"
#include "StatusThrottle.h"
#include "TestCB.h"
#include "autopatcher/client/ClientTimeouts.h"
#include "autopatcher/client/PatchSession.h"
#include "launcher/core/LauncherConfig.h"

class PatchLog;
class StatusModel;

// The patch run of one launcher process: the worker thread, its counters, its reports to the
// status model and its log. A run that fails is shown, logged and tried again after a pause.
// The window side supplies what only it can do through `Hooks`.
class CPatchProgress : private autopatcher::PatchSession::Events
{
public:
    struct Hooks
    {
        // The core resource check; runs to completion on the worker thread.
        std::function<void()> checkCoreResources;
        // A modal message box (OK button, no caption); returns when it is closed. Unset: the
        // text goes to standard error.
        std::function<void(const QString& text)> showMessage;
        // Ends the launcher process from the worker thread while the window still runs, so it
        // must not run static destructors (std::_Exit after flushing, not std::exit). Unset:
        // exactly that. If it returns (tests), the run ends as after a stop request.
        std::function<void(int exitCode)> exitProcess;
        // The worker is about to try the server again after a failure (worker thread): what
        // depends on the server, such as the web page, may be reloaded. Optional.
        std::function<void()> onRetry;
    };

    struct Setup
    {
        std::filesystem::path installDirectory; // empty: the directory of the running program
        std::string configFile = LauncherConfig::kRelativeFileName;
        std::filesystem::path procRoot = "/proc"; // where the running processes are listed
        std::filesystem::path logFile;            // empty: patcher.log in the install directory
        autopatcher::ClientTimeouts timeouts;
        RetrySchedule retry;
        std::chrono::milliseconds windDownPause{100};
        // The least time between two hand-overs of the per-file texts to the status model: the
        // window draws every 40 ms. Zero: each text at once.
        std::chrono::milliseconds statusInterval{40};
    };

    CPatchProgress(StatusModel& model, Hooks hooks);
    CPatchProgress(StatusModel& model, Hooks hooks, Setup setup);
    ~CPatchProgress() override;

    CPatchProgress(const CPatchProgress&) = delete;
    CPatchProgress& operator=(const CPatchProgress&) = delete;

    // Starts the worker thread on RunPatch; later calls do nothing.
    void StartPatchWorker();
    // Runs the patch again on the worker, reading every file of the install instead of trusting
    // the hash cache, so damaged files are fetched again. Starts only when no run is going on:
    // the last one finished or ended in a failure it does not retry (the worker is started if
    // it was not yet). False, and nothing changes, while a run is going on or after a stop
    // request. Any thread.
    bool StartRepair();
    // A run is under way (started and not yet ended); what StartRepair would refuse.
    bool RunGoing();
    // One run; returns when it ends or a stop was requested. The worker thread's body.
    void RunPatch();
    // Makes RunPatch end soon, wherever it is (connecting, receiving, pausing before a retry).
    void RequestStop();
    // Asks for a stop and waits for the worker thread, if one was started.
    void StopAndWait();

    // `ansiText` is GBK bytes; slot 0 status line, 1 count line, 2 percent line.
    void SetStatusText(int slot, std::string_view ansiText);
    StatusModel& Model() { return m_model; }

    // Counters of the current try, touched only on the worker thread while it runs.
    bool TakeFirstProgress();
    int CountDownloadedFile() { return ++m_downloadedFiles; }
    int CountVerifiedFile() { return ++m_verifiedFiles; }
    int DownloadedFiles() const { return m_downloadedFiles; }
    int VerifiedFiles() const { return m_verifiedFiles; }

private:
    struct Try
    {
        autopatcher::PatchSession::Options options;
        QString server; // as status texts name it
    };

    void SpawnWorker(bool verify);
    void WorkerLoop();
    void WaitForStopOrRepair();
    Try PrepareTry(const std::filesystem::path& installDirectory, int number);
    void Conclude(const autopatcher::PatchSession::Outcome& outcome,
                  const std::filesystem::path& installDirectory);
    void Finish();
    bool WaitToRetry(const QString& failure, std::chrono::milliseconds pause);
    bool SleepUnlessStopped(std::chrono::milliseconds duration);
    void LogOutcome(const autopatcher::PatchSession::Outcome& outcome, const QString& shown);
    void LogFailedFiles(const std::map<std::string, platform::Error>& failed);
    void SetText(int slot, const char* utf8Text);
    void SetText(int slot, const QString& text);
    void RestartHandOff(const std::filesystem::path& installDirectory);

    void OnTemporaryFilesRemoved(int count) override;
    void OnConnected() override;
    void OnRequestSent() override;
    void OnFile(const autopatcher::FileNotice& notice) override;
    void OnFileProgress(const autopatcher::FileProgress& progress) override;

    StatusModel& m_model;
    Hooks m_hooks;
    Setup m_setup;
    StatusThrottle m_texts{m_model, m_setup.statusInterval}; // the per-file texts of TestCB
    TestCB m_callback{*this};
    NoticeTally m_tally; // the file notices of the current try
    autopatcher::PatchSession m_session;
    PatchLog* m_log = nullptr; // set while RunPatch runs

    bool m_firstProgressSeen = false;
    int m_downloadedFiles = 0;
    int m_verifiedFiles = 0;

    // With m_stopChanged, wakes a pause when a stop or a repair is requested; guards the run
    // state below and the start of m_worker.
    std::mutex m_stopMutex;
    std::condition_variable m_stopChanged;
    std::atomic<bool> m_stopRequested{false};
    bool m_workerStarted = false;
    // Changed under the mutex; atomic too, so that a checker sees them ordered however it
    // follows the lock taken by the threads that ask.
    std::atomic<bool> m_runGoing{false}; // a run is under way; a repair waits for its end
    std::atomic<bool> m_repairRequested{false};
    bool m_verify = false; // the current run reads every file; read by the worker in PrepareTry
    std::thread m_worker;
};

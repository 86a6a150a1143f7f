#pragma once

#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "TestCB.h"
#include "launcher/core/LauncherConfig.h"

class StatusModel;

// The patch run of one launcher process: the worker thread, its counters and its reports to
// the status model. The window side supplies what only it can do through `Hooks`.
class CPatchProgress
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
    };

    struct Setup
    {
        std::filesystem::path installDirectory; // empty: the directory of the running program
        std::string configFile = LauncherConfig::kRelativeFileName;
        std::filesystem::path procRoot = "/proc"; // where the running processes are listed
    };

    CPatchProgress(StatusModel& model, Hooks hooks);
    CPatchProgress(StatusModel& model, Hooks hooks, Setup setup);
    ~CPatchProgress();

    CPatchProgress(const CPatchProgress&) = delete;
    CPatchProgress& operator=(const CPatchProgress&) = delete;

    // Starts the worker thread on RunPatch; later calls do nothing.
    void StartPatchWorker();
    // The thread body; returns when the run ends or a stop was requested.
    void RunPatch();
    // Makes the loop of RunPatch end at its next pass (for a clean shutdown).
    void RequestStop() { m_stopRequested.store(true); }
    // Asks for a stop and waits for the worker thread, if one was started.
    void StopAndWait();

    // `ansiText` is GBK bytes; slot 0 status line, 1 count line, 2 percent line.
    void SetStatusText(int slot, std::string_view ansiText);
    StatusModel& Model() { return m_model; }

    // Counters of the patch run, touched only on the worker thread while it runs.
    bool TakeFirstProgress();
    int CountDownloadedFile() { return ++m_downloadedFiles; }
    int CountVerifiedFile() { return ++m_verifiedFiles; }
    int DownloadedFiles() const { return m_downloadedFiles; }
    int VerifiedFiles() const { return m_verifiedFiles; }

private:
    void SetText(int slot, const char* utf8Text);
    void RestartHandOff(const std::filesystem::path& installDirectory);

    StatusModel& m_model;
    Hooks m_hooks;
    Setup m_setup;
    TestCB m_callback{*this};

    bool m_firstProgressSeen = false;
    int m_downloadedFiles = 0;
    int m_verifiedFiles = 0;

    std::atomic<bool> m_stopRequested{false};
    std::once_flag m_startOnce;
    std::thread m_worker;
};

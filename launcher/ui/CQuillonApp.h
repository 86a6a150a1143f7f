#pragma once

#include <functional>
#include <memory>

#include "launcher/core/ControllerServices.h"

class CQuillonDlg;
class IntroFrames;
class StatusModel;

// The application: one launcher per install folder, then the one window run until it closes.
class CQuillonApp
{
public:
    using WireDialog = std::function<void(CQuillonDlg&)>;

    // `status` is the model the window draws; it must outlive the application. `wire` runs once
    // the dialog exists and before its window is created, so other subsystems can be given the
    // dialog (enter game, download poll, messages).
    CQuillonApp(ControllerServices services, StatusModel& status, WireDialog wire = {});
    ~CQuillonApp();

    // Starts decoding the first intro frame on a thread of its own, so it overlaps the making of
    // the window. Call it once the application object exists: decoding loads image plugins.
    void StartIntro();

    // Runs the whole program. Returns the process exit code: 0 also when another launcher
    // was already running and has been brought to the front.
    int InitInstance();
    // When the window has closed, end the process at once instead of returning: a patch run
    // or resource check still busy on the worker must not outlive the objects it writes to.
    void EndProcessWhenClosed(bool end) { m_endProcessWhenClosed = end; }

private:
    ControllerServices m_services;
    StatusModel& m_status;
    WireDialog m_wire;
    std::unique_ptr<IntroFrames> m_intro;
    bool m_endProcessWhenClosed = false;
};

/*
 * Runs the launcher: it claims the single-instance lock for the working folder, or brings the
 * running launcher forward and returns 0. Otherwise it builds the window, hands it the intro
 * frames and the wiring callback, and runs it modally.
 */
#include "CQuillonApp.h"

#include "CQuillonDlg.h"
#include "SingleInstance.h"
#include "StatusDisplay.h"

CQuillonApp::CQuillonApp(ControllerServices services, StatusModel& status, WireDialog wire)
    : m_services(std::move(services)), m_status(status), m_wire(std::move(wire))
{
}

CQuillonApp::~CQuillonApp() = default;

void CQuillonApp::StartIntro()
{
    m_intro = std::make_unique<IntroFrames>();
    m_intro->Load(SkinLayout::kFirstIntroId, IntroTimeline::FrameCount);
}

int CQuillonApp::InitInstance()
{
    // The launcher runs in its install folder: one launcher per folder.
    std::error_code ec;
    // If current_path fails, ec is set and an empty path is used.
    SingleInstance instance(std::filesystem::current_path(ec));
    if (!instance.ClaimOrActivate())
        return 0;

    StatusDisplay::InstallFontSubstitutes();
    CQuillonDlg dialog(m_services, m_status);
    QObject::connect(&instance, &SingleInstance::activationRequested, &dialog, &CQuillonDlg::BringToFront);
    // Frames begun by StartIntro are moved in; without them CreateWindowContent decodes its own
    // later.
    if (m_intro)
        dialog.AdoptIntroFrames(std::move(m_intro));
    if (m_wire)
        m_wire(dialog);
    dialog.CreateWindowContent();
    dialog.InitDialog();
    dialog.exec(); // the result is not used: every way out is a cancel
    if (m_endProcessWhenClosed) {
        // ExitProcess ends with std::_Exit, which runs no destructors, so the instance is closed
        // here first.
        instance.Close();
        CQuillonDlg::ExitProcess(0);
    }
    return 0;
}

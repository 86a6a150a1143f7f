#include "CQuillonDlg.h"

#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "WebPagePlacement.h"
#include "WindowComposer.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/core/ProcessMarkers.h"

namespace {

// Milliseconds of a monotonic clock, cut to 32 bits: differences stay right across the wrap.
std::uint32_t NowMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Trace(bool enabled, const char* what)
{
    if (enabled)
        std::fprintf(stderr, "launcher: %s\n", what);
}

} // namespace

CQuillonDlg::CQuillonDlg(ControllerServices services, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint), m_services(std::move(services)),
      m_timeline(NowMs), m_traceFrames(qEnvironmentVariableIsSet("LAUNCHER_TRACE_FRAMES"))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
}

CQuillonDlg::~CQuillonDlg()
{
    if (m_skinLoading.valid())
        m_skinLoading.wait();
}

void CQuillonDlg::CreateWindowContent(const QString& imageRoot)
{
    // The title is the marker a later start looks for; it also labels the taskbar button.
    setWindowTitle(QString::fromUtf8(ProcessMarkers::kLauncherWindowTitle));

    // Icon 128, in whichever sizes the program carries.
    QIcon icon;
    for (int side : SkinLayout::kIconSizes) {
        const QString file = QStringLiteral(":/ICON/%1/%2").arg(SkinLayout::kIconId).arg(side);
        if (QFile::exists(file))
            icon.addFile(file, QSize(side, side));
    }
    if (!icon.isNull())
        setWindowIcon(icon);

    if (!m_introFrames) {
        m_introFrames = std::make_unique<IntroFrames>();
        m_introFrames->Load(SkinLayout::kFirstIntroId, IntroTimeline::FrameCount, imageRoot);
    }
    if (m_introFrames->FrameSize().isValid())
        m_introSize = m_introFrames->FrameSize();

    const LauncherButtons::Command command = [this](SkinLayout::Button which) { OnCommand(which); };

    // Nothing of the skin shows before the intro ends: decode it meanwhile, off the path
    // to the first intro frame. Only this task touches these members until SkinReady().
    m_skinLoading = std::async(std::launch::async, [this, command, imageRoot] {
        QByteArray skinBytes;
        if (skin::LoadSkinImageBytes(SkinLayout::kSkinId, skinBytes, imageRoot))
            m_skin.Load(skinBytes);
        if (!m_skin.Current().isNull())
            m_skinSize = m_skin.Current().size();
        m_buttons.SetUp(m_skinSize, command, imageRoot);
        QImage upper;
        QImage lower;
        skin::LoadSkinImage(SkinLayout::kUpperBarId, upper, imageRoot);
        skin::LoadSkinImage(SkinLayout::kLowerBarId, lower, imageRoot);
        m_statusDisplay.SetBars(upper, lower);
    });
    m_status.overallProgress = 0.0f;
    m_status.fileProgress = 0.0f;

    // Centred for the intro's size; negative on screens smaller than the intro, used as is.
    resize(m_introSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - m_introSize.width()) / 2,
             area.y() + (area.height() - m_introSize.height()) / 2);
    }

    m_version = LauncherConfig().VersionText();
}

void CQuillonDlg::AdoptIntroFrames(std::unique_ptr<IntroFrames> frames)
{
    m_introFrames = std::move(frames);
}

void CQuillonDlg::InitDialog()
{
    winId(); // the native window is made while the first frame is still decoding
    DrawIntroFrame(0);
    show();
    m_workerStartTimer.start(kWorkerStartMs, this);
    m_frameTimer.start(kFrameMs, Qt::PreciseTimer, this);
    if (m_services.loadGameLaunchSettings)
        m_services.loadGameLaunchSettings();
    if (m_services.createDesktopShortcut)
        m_services.createDesktopShortcut();
    if (m_services.terminateWindowProcess)
        m_services.terminateWindowProcess(QString::fromUtf8(ProcessMarkers::kDownloaderWindowTitle));
}

void CQuillonDlg::SkinReady()
{
    if (!m_skinLoading.valid())
        return;
    m_skinLoading.get();
    if (const auto period = m_skin.Start())
        m_skinFrameTimer.start(*period, Qt::PreciseTimer, this);
}

QSize CQuillonDlg::SkinSize()
{
    SkinReady();
    return m_skinSize;
}

LauncherButtons& CQuillonDlg::Buttons()
{
    SkinReady();
    return m_buttons;
}

void CQuillonDlg::EnableEnterGame()
{
    QMetaObject::invokeMethod(this, [this] {
        SkinReady(); // the button's set-up disables it: it must not come after this
        m_buttons.At(SkinLayout::Button::EnterGame).SetState(CImageButton::Normal);
    });
}

void CQuillonDlg::StartDownloadPoll()
{
    QMetaObject::invokeMethod(this, [this] { m_downloadPollTimer.start(kDownloadPollMs, this); });
}

void CQuillonDlg::ShowMessage(const QString& text)
{
    const auto show = [text] {
        const ModalDialogScope modal;
        QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
        // The launcher's texts name this button (点击"确定"按钮), whatever the system's language.
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
    };
    if (QThread::currentThread() == thread())
        show();
    else
        QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
}

void CQuillonDlg::ExitProcess(int exitCode)
{
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

void CQuillonDlg::BringToFront()
{
    // Restored rather than maximised: the skin has one fixed size.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

bool CQuillonDlg::ButtonsLive() const
{
    return m_timeline.Counter() > IntroTimeline::ResizeTick;
}

void CQuillonDlg::OnCommand(SkinLayout::Button which)
{
    const auto run = [](const std::function<void()>& service) {
        if (service)
            service();
    };
    switch (which) {
    case SkinLayout::Button::EnterGame:
        run(m_services.startGame);
        reject(); // closes whatever the start's outcome
        break;
    case SkinLayout::Button::Register:
        run(m_services.openRegisterPage);
        break;
    case SkinLayout::Button::Settings:
        RunModal(m_services.runSettingsDialog);
        break;
    case SkinLayout::Button::TopUp:
        break;
    case SkinLayout::Button::Forum:
        run(m_services.openForumPage);
        break;
    case SkinLayout::Button::Minimise:
        showMinimized();
        break;
    case SkinLayout::Button::Close:
        reject();
        break;
    }
}

void CQuillonDlg::RunModal(const std::function<void()>& dialog)
{
    if (!dialog)
        return;
    const ModalDialogScope modal;
    dialog();
}

void CQuillonDlg::timerEvent(QTimerEvent* event)
{
    const int id = event->timerId();
    if (id == m_workerStartTimer.timerId()) {
        m_workerStartTimer.stop();
        if (!m_workerStarted) {
            m_workerStarted = true;
            if (m_services.startPatchWorker)
                m_services.startPatchWorker();
        }
    } else if (id == m_frameTimer.timerId()) {
        OnFrameTick();
    } else if (id == m_skinFrameTimer.timerId()) {
        if (const auto period = m_skin.OnTimer(m_timeline.IntroRunning()))
            m_skinFrameTimer.start(*period, Qt::PreciseTimer, this);
    } else if (id == m_downloadPollTimer.timerId()) {
        if (m_services.pollDownloads && !m_timeline.IntroRunning())
            m_services.pollDownloads();
    } else {
        QDialog::timerEvent(event);
    }
}

void CQuillonDlg::OnFrameTick()
{
    const IntroTimeline::Step step = m_timeline.OnFrameTimer();
    switch (step.kind) {
    case IntroTimeline::Step::DrawIntro:
        ShowIntroFrame(step.intro);
        break;
    case IntroTimeline::Step::Resize: {
        SkinReady();
        const QPoint corner = pos() + SkinLayout::kIntroToSkin;
        // The last intro image stays where it was until the first composition replaces it.
        m_shownOffset -= SkinLayout::kIntroToSkin;
        setGeometry(QRect(corner, m_skinSize));
        m_introFrames->Release();
        Trace(m_traceFrames, "intro finished");
        break;
    }
    case IntroTimeline::Step::Compose:
        ComposeWindow();
        break;
    }
}

void CQuillonDlg::DrawIntroFrame(int n)
{
    ShowIntroFrame(m_timeline.BeginIntroFrame(n));
}

void CQuillonDlg::ShowIntroFrame(const IntroTimeline::IntroFrame& frame)
{
    Show(ComposeIntroImage(m_introSize, m_introFrames->Frame(frame.frame), frame.level));
    if (size() != m_introSize)
        resize(m_introSize);
}

bool CQuillonDlg::ComposeWindow()
{
    SkinReady();
    WindowScene scene;
    scene.size = m_skinSize;
    scene.skin = &m_skin.Current();
    scene.fade = m_timeline.BeginComposition();
    scene.buttons = &m_buttons.Registry();
    scene.statusDisplay = &m_statusDisplay;
    const auto texts = m_status.Texts();
    scene.status.texts = texts;
    scene.status.overallProgress = m_status.overallProgress.load();
    scene.status.fileProgress = m_status.fileProgress.load();
    scene.status.version = m_version;
    Show(ComposeWindowImage(scene));
    if (size() != m_skinSize)
        resize(m_skinSize);

    if (scene.fade.firstOpaque && !m_webPageCreated) {
        m_webPageCreated = true;
        m_webPageRect = WebPagePlacement(pos());
        if (m_services.createWebPage)
            m_services.createWebPage(m_webPageRect);
        emit webPageDue(m_webPageRect);
    }
    return true;
}

void CQuillonDlg::Show(QImage image, QPoint offset)
{
    m_shown = std::move(image);
    m_shownOffset = offset;
    update();
}

void CQuillonDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.drawImage(m_shownOffset, m_shown);
    if (m_traceFrames) {
        if (!m_introShownTraced) {
            m_introShownTraced = true;
            Trace(true, "first intro frame shown");
        } else if (!m_composedShownTraced && !m_timeline.IntroRunning() && m_timeline.Counter() > 65) {
            m_composedShownTraced = true;
            Trace(true, "first composition shown");
        }
    }
}

void CQuillonDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape skips the intro and never closes the window; Enter has no default action.
    if (event->key() == Qt::Key_Escape) {
        m_timeline.SkipIntro();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CQuillonDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    // During the intro the buttons are not shown and take no input; a press only drags.
    if (ButtonsLive() && m_buttons.Registry().OnLButtonDown(event->position().toPoint())) {
        ComposeWindow();
        repaint(); // the pressed image shows before the drag begins
    }
    QWindow* window = windowHandle();
    if (!window || !window->startSystemMove()) {
        m_dragging = true;
        m_dragOffset = event->globalPosition().toPoint() - pos();
    }
    event->accept();
}

void CQuillonDlg::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
        return;
    }
    m_dragging = false;
    if (ButtonsLive())
        m_buttons.Registry().OnMouseMove(event->position().toPoint());
}

void CQuillonDlg::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    // The end of a drag counts as the move after the press, so a click acts without the
    // pointer having to move again.
    if (event->button() == Qt::LeftButton && ButtonsLive())
        m_buttons.Registry().OnMouseMove(event->position().toPoint());
}

void CQuillonDlg::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    m_webPageRect = WebPagePlacement(pos());
    if (m_webPageCreated && m_services.moveWebPage)
        m_services.moveWebPage(m_webPageRect);
}

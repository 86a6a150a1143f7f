#include "CQuillonDlg.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QGuiApplication>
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

#include "WindowComposer.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/core/ProcessMarkers.h"
#include "launcher/core/StatusModel.h"

namespace {

// Milliseconds of a monotonic clock, cut to 32 bits: differences stay right across the wrap.
std::uint32_t NowMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Trace(bool enabled, const QByteArray& what)
{
    if (enabled)
        std::fprintf(stderr, "launcher: %s\n", what.constData());
}

} // namespace

CQuillonDlg::CQuillonDlg(ControllerServices services, StatusModel& status, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint),
      m_controller(*this, std::move(services), status, NowMs),
      m_traceFrames(qEnvironmentVariableIsSet("LAUNCHER_TRACE_FRAMES"))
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

    if (!m_introFrames) {
        m_introFrames = std::make_unique<IntroFrames>();
        m_introFrames->Load(SkinLayout::kFirstIntroId, IntroTimeline::FrameCount, imageRoot);
    }
    if (m_introFrames->FrameSize().isValid())
        m_introSize = m_introFrames->FrameSize();

    m_imageRoot = imageRoot;
    Status().overallProgress = 0.0f;
    Status().fileProgress = 0.0f;

    // Centred for the intro's size; negative on screens smaller than the intro, used as is.
    resize(m_introSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - m_introSize.width()) / 2,
             area.y() + (area.height() - m_introSize.height()) / 2);
    }
}

void CQuillonDlg::AdoptIntroFrames(std::unique_ptr<IntroFrames> frames)
{
    m_introFrames = std::move(frames);
}

void CQuillonDlg::InitDialog()
{
    winId(); // the native window is made while the first frame is still decoding
    m_compositor = new CompositorWatch(this);
    connect(m_compositor, &CompositorWatch::changed, this, &CQuillonDlg::UpdateShape);
    m_controller.Start();
}

void CQuillonDlg::StartSkinLoading()
{
    if (m_skinLoadingStarted)
        return;
    m_skinLoadingStarted = true;
    const LauncherButtons::Command command = [this](SkinLayout::Button which) {
        m_controller.OnCommand(which);
    };
    // Nothing of the skin shows before the intro ends: it is decoded meanwhile, on its own
    // thread. Only this task touches these members until SkinReady().
    m_skinLoading = std::async(std::launch::async, [this, command, root = m_imageRoot] {
        QByteArray skinBytes;
        if (skin::LoadSkinImageBytes(SkinLayout::kSkinId, skinBytes, root))
            m_skin.Load(skinBytes);
        if (!m_skin.Current().isNull())
            m_skinSize = m_skin.Current().size();
        m_buttons.SetUp(m_skinSize, command, root);
        QImage upper;
        QImage lower;
        skin::LoadSkinImage(SkinLayout::kUpperBarId, upper, root);
        skin::LoadSkinImage(SkinLayout::kLowerBarId, lower, root);
        m_statusDisplay.SetBars(upper, lower);
    });
}

void CQuillonDlg::SkinReady()
{
    StartSkinLoading(); // wanted before the first frame was shown: start it now
    if (m_skinLoading.valid())
        m_skinLoading.get();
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
    QMetaObject::invokeMethod(this, [this] { m_controller.EnableEnterGame(); });
}

void CQuillonDlg::StartDownloadPoll()
{
    QMetaObject::invokeMethod(this, [this] { m_controller.StartDownloadPoll(); });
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

QBasicTimer& CQuillonDlg::Timer(LauncherTimer timer)
{
    return m_timers[static_cast<size_t>(timer)];
}

void CQuillonDlg::StartTimer(LauncherTimer timer, int periodMs)
{
    // The frame and skin timers pace what the player sees: they keep their period exactly.
    const bool precise = timer == LauncherTimer::Frame || timer == LauncherTimer::SkinFrame;
    Timer(timer).start(periodMs, precise ? Qt::PreciseTimer : Qt::CoarseTimer, this);
}

void CQuillonDlg::StopTimer(LauncherTimer timer)
{
    Timer(timer).stop();
}

void CQuillonDlg::timerEvent(QTimerEvent* event)
{
    for (size_t i = 0; i < m_timers.size(); ++i) {
        if (event->timerId() == m_timers[i].timerId()) {
            m_controller.OnTimer(static_cast<LauncherTimer>(i));
            return;
        }
    }
    QDialog::timerEvent(event);
}

void CQuillonDlg::ShowIntroFrame(const IntroTimeline::IntroFrame& frame)
{
    m_shownKind = {frame.frame, false};
    Show(ComposeIntroImage(m_introSize, m_introFrames->Frame(frame.frame), frame.level));
    if (size() != m_introSize)
        resize(m_introSize);
}

void CQuillonDlg::ShowWindow()
{
    show();
}

std::optional<int> CQuillonDlg::ShrinkToSkin(QPoint shift)
{
    SkinReady();
    // The last intro image stays where it was until the first composition replaces it.
    m_shownOffset -= shift;
    UpdateShape();
    setGeometry(QRect(pos() + shift, m_skinSize));
    m_introFrames->Release();
    Trace(m_traceFrames, "intro finished");
    return m_skin.Start();
}

void CQuillonDlg::Compose(const IntroTimeline::Fade& fade)
{
    SkinReady();
    WindowScene scene;
    scene.size = m_skinSize;
    scene.skin = &m_skin.Current();
    scene.fade = fade;
    scene.buttons = &m_buttons.Registry();
    scene.statusDisplay = &m_statusDisplay;
    scene.status.texts = Status().Texts();
    scene.status.overallProgress = Status().overallProgress.load();
    scene.status.fileProgress = Status().fileProgress.load();
    if (!m_versionRead) { // the file waits until the first composition: nothing shows it before
        m_version = LauncherConfig().VersionText();
        m_versionRead = true;
    }
    scene.status.version = m_version;
    m_shownKind = {-1, fade.drawOpaque};
    Show(ComposeWindowImage(scene));
    if (size() != m_skinSize)
        resize(m_skinSize);
}

void CQuillonDlg::PaintNow()
{
    repaint();
}

std::optional<int> CQuillonDlg::AdvanceSkinFrame(bool introRunning)
{
    return m_skin.OnTimer(introRunning);
}

QPoint CQuillonDlg::Position() const
{
    return pos();
}

void CQuillonDlg::MoveTo(QPoint topLeft)
{
    move(topLeft);
}

bool CQuillonDlg::PressButtons(QPoint at)
{
    return m_buttons.Registry().OnLButtonDown(at);
}

void CQuillonDlg::HoverButtons(QPoint at)
{
    m_buttons.Registry().OnMouseMove(at);
}

void CQuillonDlg::EnableButton(SkinLayout::Button which)
{
    SkinReady(); // the button's set-up disables it: it must not come after this
    m_buttons.At(which).SetState(CImageButton::Normal);
}

void CQuillonDlg::DisableButton(SkinLayout::Button which)
{
    SkinReady();
    m_buttons.At(which).SetState(CImageButton::Disabled);
}

void CQuillonDlg::Minimise()
{
    showMinimized();
}

void CQuillonDlg::Close()
{
    reject();
}

void CQuillonDlg::Show(QImage image, QPoint offset)
{
    m_shown = std::move(image);
    m_shownOffset = offset;
    UpdateShape();
    update();
}

void CQuillonDlg::UpdateShape()
{
    // The window's own outline, not a widget mask: the image is painted whole either way, and a
    // widget mask that changes with every intro frame makes Qt keep tens of megabytes.
    QWindow* window = windowHandle();
    if (!window)
        return;
    if (!m_compositor || m_compositor->Active()) {
        if (!m_shape.isNull()) {
            m_shape = QImage();
            window->setMask(QRegion());
        }
        return;
    }
    QImage shape = skin::ShapeMask(m_shown);
    // Most images of the window have the outline of the one before: the window system is asked
    // only when it changes.
    if (!shape.isNull() && m_shownOffset == m_shapeOffset && skin::SameOutline(shape, m_shape))
        return;
    m_shape = std::move(shape);
    m_shapeOffset = m_shownOffset;
    window->setMask(QRegion(QBitmap::fromImage(m_shape)).translated(m_shownOffset));
}

void CQuillonDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (!m_shownOffset.isNull() || m_shown.size() != size())
        painter.fillRect(rect(), Qt::transparent); // the image leaves part of the window uncovered
    painter.drawImage(m_shownOffset, m_shown);
    if (m_traceFrames)
        TraceShown();
    if (!m_firstFrameShown) {
        m_firstFrameShown = true;
        // After this paint has reached the screen, not inside it.
        QMetaObject::invokeMethod(this, &CQuillonDlg::FinishStartUp, Qt::QueuedConnection);
    }
}

void CQuillonDlg::FinishStartUp()
{
    // Decoding the skin while the first frame waits would only take the processor from it.
    StartSkinLoading();
    // The window's, the about box's and the desktop entry's icon.
    QGuiApplication::setWindowIcon(skin::ProgramIcon());
    m_controller.OnFirstFrameShown();
}

void CQuillonDlg::TraceShown()
{
    const ShownKind shown = m_shownKind;
    ShownKind& traced = m_tracedKind;
    if (shown.introFrame >= 0 && shown.introFrame > traced.introFrame) {
        if (traced.introFrame < 0)
            Trace(true, "first intro frame shown");
        Trace(true, "intro frame " + QByteArray::number(shown.introFrame) + " shown");
        traced.introFrame = shown.introFrame;
    } else if (shown.introFrame < 0 && !m_compositionTraced) {
        m_compositionTraced = true;
        Trace(true, "first composition shown");
    }
    if (shown.opaqueSkin && !traced.opaqueSkin) {
        traced.opaqueSkin = true;
        Trace(true, "skin opaque");
    }
}

void CQuillonDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape never closes the window; Enter has no default action.
    if (event->key() == Qt::Key_Escape) {
        m_controller.OnEscape();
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
    m_controller.OnPress(event->position().toPoint(), event->globalPosition().toPoint());
    event->accept();
}

void CQuillonDlg::mouseMoveEvent(QMouseEvent* event)
{
    m_controller.OnMove(event->position().toPoint(), event->globalPosition().toPoint(),
                        event->buttons() & Qt::LeftButton);
}

void CQuillonDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_controller.OnRelease(event->position().toPoint());
}

void CQuillonDlg::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    m_controller.OnMoved(pos());
}

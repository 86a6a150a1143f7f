// The real Launcher on a virtual X display: what a player sees, start to main window.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include "ProcessLifeline.h"
#include "TestSkin.h"
#include "VirtualDisplay.h"
#include "launcher/core/ProcessMarkers.h"
#include "platform/AnsiText.h"

namespace {

const QString kLauncher = QStringLiteral(LAUNCHER_PROGRAM);
const QString kArtifacts = QStringLiteral(TEST_ARTIFACTS_DIR);
constexpr int kScreenW = 1600;
constexpr int kScreenH = 1000;
// Where the window sits: the intro centred, the skin moved by (128, 16).
const QPoint kIntroOrigin((kScreenW - 1280) / 2, (kScreenH - 800) / 2);
const QPoint kSkinOrigin = kIntroOrigin + QPoint(128, 16);

// The launcher's window, by its exact title, for xdotool's search.
QString TitlePattern()
{
    return QLatin1Char('^') + QString::fromUtf8(ProcessMarkers::kLauncherWindowTitle) + QLatin1Char('$');
}

// The test's own hand on the virtual display: paints the desktop behind the launcher, and stands
// in for a compositing manager by owning that manager's selection.
class DisplayHand
{
public:
    explicit DisplayHand(const QString& display)
    {
        int screenNumber = 0;
        m_connection = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.constData()), nullptr);
        m_selection = atom ? atom->atom : XCB_NONE;
        std::free(atom);
        m_owner = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, 0, m_owner, m_root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(m_connection);
    }
    ~DisplayHand() { xcb_disconnect(m_connection); }
    DisplayHand(const DisplayHand&) = delete;
    DisplayHand& operator=(const DisplayHand&) = delete;

    void PaintDesktop(QColor colour)
    {
        const std::uint32_t pixel = colour.rgb() & 0xffffffu;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(m_connection, 0, m_root, 0, 0, 0, 0);
        xcb_flush(m_connection);
    }
    void StartCompositor() { Own(m_owner); }
    void StopCompositor() { Own(XCB_NONE); }

private:
    void Own(xcb_window_t owner)
    {
        xcb_set_selection_owner(m_connection, owner, m_selection, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_owner = 0;
    xcb_atom_t m_selection = 0;
};

class LauncherProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "import", "xdotool", "xprop"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (tools/setup installs it)";
        ASSERT_TRUE(QFile::exists(kLauncher)) << kLauncher.toStdString();
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("install")));
        // The launcher takes its own folder as the install directory: it runs from a copy there,
        // with the web page plugin beside it.
        const QString bin = QFileInfo(kLauncher).absolutePath();
        ASSERT_TRUE(QFile::copy(kLauncher, InstalledLauncher()));
        ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/launcher_webpage.so"),
                                temp.filePath(QStringLiteral("install/launcher_webpage.so"))));
        ASSERT_TRUE(testskin::WriteAll(temp.filePath(QStringLiteral("images"))));
        ASSERT_TRUE(display.Start(kScreenW, kScreenH));
        QDir().mkpath(kArtifacts);
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.Name());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (useTestImages)
            env.insert(QStringLiteral("LAUNCHER_IMAGE_ROOT"), temp.filePath(QStringLiteral("images")));
        else
            env.remove(QStringLiteral("LAUNCHER_IMAGE_ROOT"));
        env.insert(QStringLiteral("LAUNCHER_TRACE_FRAMES"), QStringLiteral("1"));
        env.insert(QStringLiteral("TMPDIR"), runtimeDirectory);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
        // The desktop entry goes to the test's own home.
        env.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        return env;
    }

    QString InstalledLauncher() const { return temp.filePath(QStringLiteral("install/Launcher")); }

    // A Launcher.ini in `folder` whose page is a local file: no traffic beyond this machine.
    void PutSettings(const QString& folder)
    {
        QFile page(temp.filePath(QStringLiteral("page.html")));
        page.open(QIODevice::WriteOnly);
        page.write("<html><body style='margin:0;background:#12ab34'></body></html>");
        page.close();
        QFile ini(folder + QStringLiteral("/Launcher.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Patcher]\r\nAdUrl=file://" + page.fileName().toLocal8Bit() + "\r\n");
        ini.close();
    }

    // Starts the installed launcher from `workingDirectory` (the install directory when empty).
    void Start(QProcess& launcher, bool withSettings = true, const QString& workingDirectory = {})
    {
        launcher.setProcessEnvironment(Environment());
        QDir().mkpath(temp.filePath(QStringLiteral("home/Desktop")));
        if (withSettings)
            PutSettings(temp.filePath(QStringLiteral("install")));
        launcher.setWorkingDirectory(workingDirectory.isEmpty() ? temp.filePath(QStringLiteral("install"))
                                                                : workingDirectory);
        EndWithTest(launcher);
        launcher.start(InstalledLauncher(), {});
        ASSERT_TRUE(launcher.waitForStarted(5000));
    }

    // Waits for a trace line of the program on its standard error.
    bool WaitFor(QProcess& launcher, const QByteArray& marker, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            m_stderr += launcher.readAllStandardError();
            if (m_stderr.contains("launcher: " + marker))
                return true;
            launcher.waitForReadyRead(50);
        }
        return false;
    }

    QImage Screenshot(const QString& name)
    {
        const QString file = kArtifacts + QLatin1Char('/') + name;
        QProcess import;
        EndWithTest(import);
        import.setProcessEnvironment(Environment());
        import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
        import.waitForFinished(15000);
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    // Screenshots until `shows` holds for one (or `timeoutMs` passed); returns the last.
    template <typename Condition>
    QImage ScreenshotUntil(const QString& name, Condition shows, int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        QImage shot = Screenshot(name);
        while (!shows(shot) && clock.elapsed() < timeoutMs)
            shot = Screenshot(name);
        return shot;
    }

    // Escape, typed into the launcher's window once it exists; xdotool's exit code.
    int PressEscape()
    {
        return Xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                        TitlePattern(), QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                        QStringLiteral("key"), QStringLiteral("Escape")});
    }

    int Xdotool(const QStringList& args)
    {
        QProcess tool;
        EndWithTest(tool);
        tool.setProcessEnvironment(Environment());
        tool.start(QStringLiteral("xdotool"), args);
        tool.waitForFinished(5000);
        return tool.exitCode();
    }

    QTemporaryDir temp;
    VirtualDisplay display;
    bool useTestImages = true;
    QString runtimeDirectory = temp.path();
    QByteArray m_stderr;
};

bool Near(QColor actual, QColor expected, int tolerance = 6)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

int YellowPixels(const QImage& shot, QRect area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = shot.pixel(x, y);
            count += qRed(p) > qBlue(p) + 50 && qGreen(p) > qBlue(p) + 50;
        }
    return count;
}

TEST_F(LauncherProgramTest, IntroThenSkinWithStatusAndOneInstanceOnly)
{
    QProcess first;
    Start(first);
    ASSERT_TRUE(WaitFor(first, "intro frame 5 shown", 10000)) << m_stderr.toStdString();
    const QImage intro = Screenshot(QStringLiteral("launcher-intro.png"));
    ASSERT_FALSE(intro.isNull());
    // Frame colour: red 200, green 4 × frame, opacity from blue; the top band is transparent.
    const QColor middle = intro.pixelColor(kIntroOrigin + QPoint(640, 400));
    EXPECT_NEAR(middle.red(), 200, 6);
    EXPECT_NEAR(middle.blue(), 0, 6);
    EXPECT_GT(middle.green(), 0) << "a frame after the first one";
    EXPECT_TRUE(Near(intro.pixelColor(kIntroOrigin + QPoint(640, 50)), Qt::black));

    // A second start in the same folder finds the first whatever its environment, exits 0
    // within a second, shows nothing.
    runtimeDirectory = temp.filePath(QStringLiteral("second-runtime"));
    ASSERT_TRUE(QDir().mkpath(runtimeDirectory));
    QProcess second;
    QElapsedTimer clock;
    clock.start();
    Start(second);
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.readAllStandardError().contains("intro frame shown"));
    EXPECT_EQ(first.state(), QProcess::Running);

    ASSERT_TRUE(WaitFor(first, "intro finished", 6000));
    ASSERT_TRUE(WaitFor(first, "first composition shown", 3000));
    ASSERT_TRUE(WaitFor(first, "skin opaque", 3000)); // the skin fades in over about a second
    const QImage main = Screenshot(QStringLiteral("launcher-main.png"));
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin + QPoint(150, 300)), testskin::kSkinColour));
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin + QPoint(900, 250)), testskin::ButtonColour(6, 0)))
        << "close button";
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin + QPoint(820, 605)), testskin::ButtonColour(0, 3)))
        << "enter game, disabled";
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin - QPoint(5, 5)), Qt::black)) << "outside the window";
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 600), QSize(300, 18))), 30) << "status row";
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 578), QSize(100, 16))), 10) << "count row";
    EXPECT_EQ(first.state(), QProcess::Running);

    // Escape after the intro never closes the window: the pointer moved onto the close button
    // after the key still lights it up.
    PressEscape();
    const QPoint close = kSkinOrigin + QPoint(900, 257);
    Xdotool({QStringLiteral("mousemove"), QString::number(close.x()), QString::number(close.y())});
    const QImage hover = ScreenshotUntil(QStringLiteral("launcher-close-hover.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(close), testskin::ButtonColour(6, 1));
    });
    EXPECT_TRUE(Near(hover.pixelColor(close), testskin::ButtonColour(6, 1))) << "close button, hovered";
    EXPECT_EQ(first.state(), QProcess::Running);

    // A click on the close button ends the program.
    Xdotool({QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(first.waitForFinished(3000)) << "close button";
    EXPECT_EQ(first.exitCode(), 0);
    StopProcess(first);
}

TEST_F(LauncherProgramTest, ALauncherIniThatIsNoFileGivesTheDefaults)
{
    const QString ini = temp.filePath(QStringLiteral("install/Launcher.ini"));
    const struct
    {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"a directory", [&] { return QDir().mkpath(ini); }},
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(ini).constData(), 0600) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(ini).removeRecursively();
        QFile::remove(ini);
        ASSERT_TRUE(c.make());
        QProcess launcher;
        m_stderr.clear();
        Start(launcher, false);
        // Neither an abort at the first read nor a wait on the FIFO: the window comes up.
        EXPECT_TRUE(WaitFor(launcher, "first composition shown", 15000)) << m_stderr.toStdString();
        EXPECT_EQ(launcher.state(), QProcess::Running);
        StopProcess(launcher);
    }
}

TEST_F(LauncherProgramTest, EscapeSkipsTheIntro)
{
    QProcess launcher;
    QElapsedTimer clock;
    clock.start();
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "first intro frame shown", 10000)) << m_stderr.toStdString();
    const qint64 shown = clock.elapsed();
    EXPECT_EQ(PressEscape(), 0);
    ASSERT_TRUE(WaitFor(launcher, "intro finished", 5000));
    // The whole intro takes 64 ticks of 40 ms; skipped, it ends within a few ticks of the key.
    EXPECT_LT(clock.elapsed() - shown, 1500);
    ASSERT_TRUE(WaitFor(launcher, "first composition shown", 3000));
    // Opaque in that very composition (a fade from the intro's last level would take a second).
    EXPECT_TRUE(WaitFor(launcher, "skin opaque", 500)) << "opaque from the first composition";
    const QImage main = Screenshot(QStringLiteral("launcher-after-escape.png"));
    // Skipped during the frames: the skin is opaque from the first composition.
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin + QPoint(150, 300)), testskin::kSkinColour));
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

TEST_F(LauncherProgramTest, WebPageOverTheSkinAndDesktopEntry)
{
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "first composition shown", 15000)) << m_stderr.toStdString();
    // Created once the skin is opaque, at (252, 240) of the skin, 521 x 292.
    const QRect page(kSkinOrigin + QPoint(252, 240), QSize(521, 292));
    const QColor green(0x12, 0xab, 0x34);
    const QImage main = ScreenshotUntil(
        QStringLiteral("launcher-webpage.png"),
        [&](const QImage& shot) { return Near(shot.pixelColor(page.center()), green); }, 20000);
    EXPECT_TRUE(Near(main.pixelColor(page.center()), green));
    EXPECT_TRUE(Near(main.pixelColor(page.topLeft() + QPoint(1, 1)), green));
    EXPECT_TRUE(Near(main.pixelColor(page.bottomRight() - QPoint(1, 1)), green));
    EXPECT_FALSE(Near(main.pixelColor(page.topLeft() - QPoint(2, 2)), green));
    EXPECT_FALSE(Near(main.pixelColor(page.bottomRight() + QPoint(2, 2)), green));

    QFile entry(temp.filePath(QStringLiteral("home/Desktop/Orvanna.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(
        text.contains("Exec=\"" + QFileInfo(InstalledLauncher()).canonicalFilePath().toUtf8() + "\"\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Name=Orvanna\n"));
    // The program's own icon, saved in the user's icon folder, not a generic one.
    const QString iconFile = temp.filePath(QStringLiteral("home/.local/share/icons/Orvanna.png"));
    EXPECT_TRUE(text.contains("Icon=" + iconFile.toUtf8() + "\n")) << text.toStdString();
    const QImage icon(iconFile);
    EXPECT_EQ(icon.size(), QSize(256, 256));
    EXPECT_TRUE(icon.hasAlphaChannel());
    // The window carries it too: the first icon the window manager is offered, width and height.
    QProcess xprop;
    xprop.setProcessEnvironment(Environment());
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-name"), QString::fromUtf8(ProcessMarkers::kLauncherWindowTitle),
                 QStringLiteral("-f"), QStringLiteral("_NET_WM_ICON"), QStringLiteral("32c"),
                 QStringLiteral(" $0 $1"), QStringLiteral("_NET_WM_ICON")});
    ASSERT_TRUE(xprop.waitForFinished(10000));
    const QString windowIcon = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const QRegularExpression sized(
        QStringLiteral("^_NET_WM_ICON\\(CARDINAL\\) (16|24|32|48|64|128|256) \\1$"));
    EXPECT_TRUE(sized.match(windowIcon).hasMatch()) << windowIcon.toStdString();

    // The right button on the skin opens the stand-in system menu.
    const QPoint skinSpot = kSkinOrigin + QPoint(150, 300);
    const QColor menuColour(0x26, 0x2a, 0x32);
    Xdotool({QStringLiteral("mousemove"), QString::number(skinSpot.x()), QString::number(skinSpot.y()),
             QStringLiteral("click"), QStringLiteral("3")});
    const QImage menu = ScreenshotUntil(QStringLiteral("launcher-system-menu.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(skinSpot + QPoint(40, 12)), menuColour, 12);
    });
    EXPECT_TRUE(Near(menu.pixelColor(skinSpot + QPoint(40, 12)), menuColour, 12));

    // Its about item opens the about box with the program's icon.
    Xdotool({QStringLiteral("key"), QStringLiteral("a")});
    QProcess search;
    search.setProcessEnvironment(Environment());
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                             QStringLiteral("--name"), QStringLiteral("关于 Orvanna"),
                                             QStringLiteral("getwindowgeometry"), QStringLiteral("--shell")});
    ASSERT_TRUE(search.waitForFinished(10000));
    const QString geometry = QString::fromUtf8(search.readAllStandardOutput());
    const auto value = [&geometry](const char* key) {
        const QRegularExpression line(QStringLiteral("^%1=(\\d+)$").arg(QLatin1String(key)),
                                      QRegularExpression::MultilineOption);
        return line.match(geometry).captured(1).toInt();
    };
    const QRect box(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    ASSERT_FALSE(box.isEmpty()) << geometry.toStdString();
    const QRect iconArea(box.topLeft() + QPoint(18, 16), QSize(48, 48));
    const auto iconPixels = [&](const QImage& shot) {
        const QColor background = shot.pixelColor(box.topLeft() + QPoint(4, box.height() - 4));
        int differing = 0;
        for (int y = iconArea.top(); y <= iconArea.bottom(); ++y)
            for (int x = iconArea.left(); x <= iconArea.right(); ++x)
                differing += !Near(shot.pixelColor(x, y), background, 20);
        return differing;
    };
    const QImage about = ScreenshotUntil(QStringLiteral("launcher-about.png"),
                                         [&](const QImage& shot) { return iconPixels(shot) > 600; });
    EXPECT_GT(iconPixels(about), 600) << "the icon fills most of its 42 x 42 place";
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

// With no compositing manager the window is cut to the outline of what it shows, so the desktop
// shows around the intro and the skin instead of a black box; a manager that starts later gets
// per-pixel alpha again, and one that stops, the outline again.
TEST_F(LauncherProgramTest, WithoutACompositorTheDesktopShowsAroundTheSkin)
{
    const QColor desktop(0x33, 0x66, 0x99);
    DisplayHand hand(display.Name());
    hand.PaintDesktop(desktop);
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "intro frame 5 shown", 10000)) << m_stderr.toStdString();
    const QPoint introBand = kIntroOrigin + QPoint(640, 50); // transparent in every intro frame
    const QImage intro = ScreenshotUntil(QStringLiteral("launcher-shape-intro.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(introBand), desktop);
    });
    EXPECT_TRUE(Near(intro.pixelColor(introBand), desktop)) << "the desktop above the intro's picture";
    EXPECT_NEAR(intro.pixelColor(kIntroOrigin + QPoint(640, 400)).red(), 200, 6) << "the picture itself";

    PressEscape();
    ASSERT_TRUE(WaitFor(launcher, "skin opaque", 5000));
    const QPoint beside = kSkinOrigin + QPoint(5, 5); // transparent corner of the skin image
    const QImage masked = ScreenshotUntil(QStringLiteral("launcher-shape-mask.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(beside), desktop);
    });
    EXPECT_TRUE(Near(masked.pixelColor(beside), desktop)) << "the desktop beside the skin, not black";
    EXPECT_TRUE(Near(masked.pixelColor(kSkinOrigin + QPoint(150, 300)), testskin::kSkinColour));

    hand.StartCompositor();
    const QImage composited =
        ScreenshotUntil(QStringLiteral("launcher-shape-composited.png"),
                        [&](const QImage& shot) { return !Near(shot.pixelColor(beside), desktop); });
    // Nothing composites here in truth: the window's transparent pixels come out black.
    EXPECT_TRUE(Near(composited.pixelColor(beside), Qt::black)) << "per-pixel alpha, no outline";
    hand.StopCompositor();
    const QImage again = ScreenshotUntil(QStringLiteral("launcher-shape-again.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(beside), desktop);
    });
    EXPECT_TRUE(Near(again.pixelColor(beside), desktop)) << "the outline once the manager is gone";
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

// The page travels with the window while the button is still held, and a tap (press and release
// with nothing between) leaves the window where it was.
TEST_F(LauncherProgramTest, TheWindowDragsThePageAlongAndATapDragsNothing)
{
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "web page window created", 15000)) << m_stderr.toStdString();
    const QColor green(0x12, 0xab, 0x34);
    const QRect page(kSkinOrigin + QPoint(252, 240), QSize(521, 292));
    ASSERT_TRUE(
        Near(ScreenshotUntil(
                 QStringLiteral("launcher-drag-before.png"),
                 [&](const QImage& shot) { return Near(shot.pixelColor(page.center()), green); }, 20000)
                 .pixelColor(page.center()),
             green));

    const QPoint grip = kSkinOrigin + QPoint(150, 300);
    const QPoint shift(-90, 60);
    Xdotool({QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y()),
             QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("mousemove"),
             QString::number(grip.x() + shift.x() / 2), QString::number(grip.y() + shift.y() / 2),
             QStringLiteral("mousemove"), QString::number(grip.x() + shift.x()),
             QString::number(grip.y() + shift.y())});
    const QRect moved = page.translated(shift);
    const QPoint uncovered = page.topRight() + QPoint(-20, 20); // page before, not after the move
    const QImage during = ScreenshotUntil(QStringLiteral("launcher-drag-held.png"), [&](const QImage& shot) {
        return Near(shot.pixelColor(moved.center()), green) && !Near(shot.pixelColor(uncovered), green);
    });
    EXPECT_TRUE(Near(during.pixelColor(moved.topLeft() + QPoint(1, 1)), green)) << "page with the window";
    EXPECT_TRUE(Near(during.pixelColor(moved.bottomRight() - QPoint(1, 1)), green));
    EXPECT_TRUE(Near(during.pixelColor(grip + shift), testskin::kSkinColour)) << "the skin under the pointer";
    Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});

    // A tap, then the pointer goes on alone to the close button: were the window stuck to the
    // pointer, the button would have moved away from under it and never light up.
    const QPoint tapAt = grip + shift;
    const QPoint closeAt = kSkinOrigin + shift + QPoint(900, 257);
    Xdotool({QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("mousemove"),
             QString::number(closeAt.x()), QString::number(closeAt.y())});
    const QImage after =
        ScreenshotUntil(QStringLiteral("launcher-drag-after-tap.png"), [&](const QImage& shot) {
            return Near(shot.pixelColor(closeAt), testskin::ButtonColour(6, 1));
        });
    EXPECT_TRUE(Near(after.pixelColor(closeAt), testskin::ButtonColour(6, 1))) << "close button, hovered";
    EXPECT_TRUE(Near(after.pixelColor(tapAt), testskin::kSkinColour)) << "the window stayed";
    EXPECT_TRUE(Near(after.pixelColor(moved.center()), green)) << "the page stayed";
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

// Started from another folder, the launcher works in its own: the settings of the folder it was
// started from are not taken, and the missing Launcher.ini of its own folder is said on the
// status line and kept in its own folder's log.
TEST_F(LauncherProgramTest, StartedFromAnotherFolderWithoutLauncherIni)
{
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    PutSettings(elsewhere); // would show the green page if it were read
    QProcess launcher;
    Start(launcher, false, elsewhere);
    ASSERT_TRUE(WaitFor(launcher, "first intro frame shown", 10000)) << m_stderr.toStdString();
    PressEscape();
    ASSERT_TRUE(WaitFor(launcher, "skin opaque", 5000));
    const QImage main = Screenshot(QStringLiteral("launcher-no-settings.png"));
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 600), QSize(400, 18))), 100) << "status row";

    QFile log(temp.filePath(QStringLiteral("install/launcher.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << "the log is in the program's folder";
    EXPECT_TRUE(platform::FromAnsi(log.readAll().toStdString())
                    .contains(QStringLiteral("找不到配置文件Launcher.ini")));
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/launcher.log")));
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

TEST_F(LauncherProgramTest, WithItsOwnImages)
{
#ifndef LAUNCHER_HAS_OWN_IMAGES
    GTEST_SKIP() << "the program is built without its images";
#endif
    useTestImages = false;
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "intro frame 20 shown", 10000)) << m_stderr.toStdString();
    const QImage intro = Screenshot(QStringLiteral("launcher-art-intro.png"));
    int lit = 0; // the intro is not a blank window
    for (int y = kIntroOrigin.y(); y < kIntroOrigin.y() + 800; y += 4)
        for (int x = kIntroOrigin.x(); x < kIntroOrigin.x() + 1280; x += 4)
            lit += qGray(intro.pixel(x, y)) > 60;
    EXPECT_GT(lit, 500);
    ASSERT_TRUE(WaitFor(launcher, "skin opaque", 8000));
    const QImage main = Screenshot(QStringLiteral("launcher-art-main.png"));
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 600), QSize(300, 18))), 30) << "status row";
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 546), QSize(120, 18))), 30) << "version row";
    EXPECT_EQ(launcher.state(), QProcess::Running);
    StopProcess(launcher);
}

} // namespace

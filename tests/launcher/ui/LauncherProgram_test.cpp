// The real Launcher on a virtual X display: what a player sees, start to main window.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSkin.h"
#include "VirtualDisplay.h"

namespace {

const QString kLauncher = QStringLiteral(LAUNCHER_PROGRAM);
const QString kArtifacts = QStringLiteral(TEST_ARTIFACTS_DIR);
constexpr int kScreenW = 1600;
constexpr int kScreenH = 1000;
// Where the window sits: the intro centred, the skin moved by (128, 16).
const QPoint kIntroOrigin((kScreenW - 1280) / 2, (kScreenH - 800) / 2);
const QPoint kSkinOrigin = kIntroOrigin + QPoint(128, 16);

class LauncherProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "import", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (tools/setup installs it)";
        ASSERT_TRUE(QFile::exists(kLauncher)) << kLauncher.toStdString();
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("install")));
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

    // `writeIni` false leaves whatever stands at Launcher.ini as the test put it.
    void Start(QProcess& launcher, bool writeIni = true)
    {
        launcher.setProcessEnvironment(Environment());
        // The embedded page is a local file: no traffic beyond this machine.
        QDir().mkpath(temp.filePath(QStringLiteral("home/Desktop")));
        QFile page(temp.filePath(QStringLiteral("page.html")));
        page.open(QIODevice::WriteOnly);
        page.write("<html><body style='margin:0;background:#12ab34'></body></html>");
        page.close();
        if (writeIni) {
            QFile ini(temp.filePath(QStringLiteral("install/Launcher.ini")));
            ini.open(QIODevice::WriteOnly);
            ini.write("[Patcher]\r\nAdUrl=file://" + page.fileName().toLocal8Bit() + "\r\n");
            ini.close();
        }
        launcher.setWorkingDirectory(temp.filePath(QStringLiteral("install")));
        launcher.start(kLauncher, {});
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
        import.setProcessEnvironment(Environment());
        import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
        import.waitForFinished(15000);
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    int Xdotool(const QStringList& args)
    {
        QProcess tool;
        tool.setProcessEnvironment(Environment());
        tool.start(QStringLiteral("xdotool"), args);
        tool.waitForFinished(5000);
        return tool.exitCode();
    }

    static void Stop(QProcess& launcher)
    {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.terminate();
            if (!launcher.waitForFinished(3000))
                launcher.kill();
            launcher.waitForFinished(3000);
        }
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
    ASSERT_TRUE(WaitFor(first, "first intro frame shown", 10000)) << m_stderr.toStdString();
    QThread::msleep(400);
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
    QThread::msleep(1500); // the skin fades in over about a second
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

    // Escape after the intro never closes the window.
    Xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^kmzblauncher$"),
             QStringLiteral("windowfocus"), QStringLiteral("--sync"), QStringLiteral("key"),
             QStringLiteral("Escape")});
    QThread::msleep(300);
    EXPECT_EQ(first.state(), QProcess::Running);

    // A click on the close button ends the program.
    const QPoint close = kSkinOrigin + QPoint(900, 257);
    Xdotool({QStringLiteral("mousemove"), QString::number(close.x()), QString::number(close.y())});
    QThread::msleep(100);
    Xdotool({QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(first.waitForFinished(3000)) << "close button";
    EXPECT_EQ(first.exitCode(), 0);
    Stop(first);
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
        Stop(launcher);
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
    EXPECT_EQ(Xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                       QStringLiteral("^kmzblauncher$"), QStringLiteral("windowfocus"),
                       QStringLiteral("--sync"), QStringLiteral("key"), QStringLiteral("Escape")}),
              0);
    ASSERT_TRUE(WaitFor(launcher, "intro finished", 5000));
    // The whole intro takes 64 ticks of 40 ms; skipped, it ends within a few ticks of the key.
    EXPECT_LT(clock.elapsed() - shown, 1500);
    ASSERT_TRUE(WaitFor(launcher, "first composition shown", 3000));
    QThread::msleep(200);
    const QImage main = Screenshot(QStringLiteral("launcher-after-escape.png"));
    // Skipped during the frames: the skin is opaque from the first composition.
    EXPECT_TRUE(Near(main.pixelColor(kSkinOrigin + QPoint(150, 300)), testskin::kSkinColour));
    EXPECT_EQ(launcher.state(), QProcess::Running);
    Stop(launcher);
}

TEST_F(LauncherProgramTest, WebPageOverTheSkinAndDesktopEntry)
{
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "first composition shown", 15000)) << m_stderr.toStdString();
    // Created once the skin is opaque, at (252, 240) of the skin, 521 x 292.
    const QRect page(kSkinOrigin + QPoint(252, 240), QSize(521, 292));
    const QColor green(0x12, 0xab, 0x34);
    QImage main;
    QElapsedTimer clock;
    clock.start();
    do {
        QThread::msleep(300);
        main = Screenshot(QStringLiteral("launcher-webpage.png"));
    } while (!Near(main.pixelColor(page.center()), green) && clock.elapsed() < 20000);
    EXPECT_TRUE(Near(main.pixelColor(page.center()), green));
    EXPECT_TRUE(Near(main.pixelColor(page.topLeft() + QPoint(1, 1)), green));
    EXPECT_TRUE(Near(main.pixelColor(page.bottomRight() - QPoint(1, 1)), green));
    EXPECT_FALSE(Near(main.pixelColor(page.topLeft() - QPoint(2, 2)), green));
    EXPECT_FALSE(Near(main.pixelColor(page.bottomRight() + QPoint(2, 2)), green));

    QFile entry(temp.filePath(QStringLiteral("home/Desktop/Orvanna.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.contains("Exec=\"" + QFileInfo(kLauncher).canonicalFilePath().toUtf8() + "\"\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Name=Orvanna\n"));

    // The right button on the skin opens the stand-in system menu.
    const QPoint skinSpot = kSkinOrigin + QPoint(150, 300);
    Xdotool({QStringLiteral("mousemove"), QString::number(skinSpot.x()), QString::number(skinSpot.y())});
    QThread::msleep(100);
    Xdotool({QStringLiteral("click"), QStringLiteral("3")});
    QThread::msleep(600);
    const QImage menu = Screenshot(QStringLiteral("launcher-system-menu.png"));
    EXPECT_TRUE(Near(menu.pixelColor(skinSpot + QPoint(40, 12)), QColor(0x26, 0x2a, 0x32), 12));
    EXPECT_EQ(launcher.state(), QProcess::Running);
    Stop(launcher);
}

TEST_F(LauncherProgramTest, WithItsOwnImages)
{
#ifndef LAUNCHER_HAS_OWN_IMAGES
    GTEST_SKIP() << "the program is built without its images";
#endif
    useTestImages = false;
    QProcess launcher;
    Start(launcher);
    ASSERT_TRUE(WaitFor(launcher, "first intro frame shown", 10000)) << m_stderr.toStdString();
    QThread::msleep(900);
    const QImage intro = Screenshot(QStringLiteral("launcher-art-intro.png"));
    int lit = 0; // the intro is not a blank window
    for (int y = kIntroOrigin.y(); y < kIntroOrigin.y() + 800; y += 4)
        for (int x = kIntroOrigin.x(); x < kIntroOrigin.x() + 1280; x += 4)
            lit += qGray(intro.pixel(x, y)) > 60;
    EXPECT_GT(lit, 500);
    ASSERT_TRUE(WaitFor(launcher, "first composition shown", 8000));
    QThread::msleep(1500);
    const QImage main = Screenshot(QStringLiteral("launcher-art-main.png"));
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 600), QSize(300, 18))), 30) << "status row";
    EXPECT_GT(YellowPixels(main, QRect(kSkinOrigin + QPoint(305, 546), QSize(120, 18))), 30) << "version row";
    EXPECT_EQ(launcher.state(), QProcess::Running);
    Stop(launcher);
}

} // namespace

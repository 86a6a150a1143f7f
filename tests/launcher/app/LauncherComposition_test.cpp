// The wiring of the launcher: each of the controller's services reaches its subsystem, and each
// report of the download and patch side reaches the window.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InstallDirectory.h"
#include "TestSkin.h"
#include "launcher/app/LauncherComposition.h"
#include "launcher/ui/CQuillonDlg.h"
#include "platform/AnsiText.h"

namespace {

namespace fs = std::filesystem;

// Spins the Qt event loop in 10 ms slices until the condition holds or the timeout passes, then
// checks once more, so a condition that turns true during the last slice still counts as success.
template <typename Condition> bool SpinUntil(Condition done, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

using LauncherCompositionTest = InstallDirectory;

// Sets an environment variable (or unsets it, for a null value) for the length of a scope.
class ScopedEnv
{
public:
    // Saves any previous value before changing the variable so the destructor can put it back
    // exactly, or unset it when there was none before.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Builds the composition with no window attached and checks that each service function is
// non-empty; the row name in the failure message says which one is missing.
TEST_F(LauncherCompositionTest, EveryServiceIsFilledIn)
{
    LauncherComposition composition;
    const ControllerServices services = composition.Services();
    const struct
    {
        const char* name;
        bool set;
    } rows[] = {
        {"startPatchWorker", bool(services.startPatchWorker)},
        {"pollDownloads", bool(services.pollDownloads)},
        {"endDownloaderProgram", bool(services.endDownloaderProgram)},
        {"loadGameLaunchSettings", bool(services.loadGameLaunchSettings)},
        {"createDesktopShortcut", bool(services.createDesktopShortcut)},
        {"startGame", bool(services.startGame)},
        {"openRegisterPage", bool(services.openRegisterPage)},
        {"openForumPage", bool(services.openForumPage)},
        {"runSettingsDialog", bool(services.runSettingsDialog)},
        {"createWebPage", bool(services.createWebPage)},
        {"moveWebPage", bool(services.moveWebPage)},
        {"retryWebPage", bool(services.retryWebPage)},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(row.set) << row.name;
}

TEST_F(LauncherCompositionTest, TheGameStartsAsTheInstallFolderSaysAndPollingWaitsForTheCheck)
{
    const fs::path record = m_dir / "record.txt";
    // The script writes its first argument into record.txt, so the file shows exactly what the
    // launcher passed when it started the client.
    Put(m_dir / "Bin" / "game.sh", "#!/bin/sh\necho \"$1\" > '" + record.string() + "'\n");
    ::chmod((m_dir / "Bin" / "game.sh").c_str(), 0755);
    // The client path uses a backslash, so it must be resolved to Bin/game.sh inside the install
    // directory for the record to appear.
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin\\game.sh\n");
    LauncherComposition composition;
    ControllerServices services = composition.Services();
    services.pollDownloads(); // no core resource check yet: nothing to poll, nothing happens
    services.retryWebPage();  // no page yet: nothing to load again
    // The settings are loaded before startGame, which starts the client they name.
    services.loadGameLaunchSettings();
    ASSERT_TRUE(services.startGame().Ok());
    // The client runs apart from the test, so the record is polled for up to 500 × 10 ms = 5 s
    // before its content is compared.
    for (int i = 0; i < 500 && Content(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Content(record), "192.168.0.2:11188:192.168.0.2:6606\n");
}

// The whole window, started as the program starts it; the desktop entry it writes at start goes
// to the test's own home.
TEST_F(LauncherCompositionTest, AGameClientThatDoesNotStartIsLoggedWithItsReason)
{
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin\\missing.exe\n");
    LauncherComposition composition;
    ControllerServices services = composition.Services();
    services.loadGameLaunchSettings();
    // startGame returns a failed Status when the configured client file does not exist.
    const platform::Status started = services.startGame();
    ASSERT_FALSE(started);
    // The log is read as bytes and turned into Unicode with FromAnsi; it must hold the client
    // path, then CR LF and the reason.
    const QString log = platform::FromAnsi(Content(m_dir / "launcher.log"));
    EXPECT_TRUE(log.contains(QStringLiteral("无法启动游戏客户端 Bin\\missing.exe:\r\n文件不存在。")))
        << log.toStdString();
}

TEST_F(LauncherCompositionTest, ASessionWithoutABusIsNotMadeToStartOne)
{
    const struct
    {
        const char* name;
        const char* address; // DBUS_SESSION_BUS_ADDRESS before; nullptr: unset
        bool busInRuntimeDir;
        const char* expected;
    } rows[] = {
        {"no bus anywhere", nullptr, false, "disabled:"},
        {"the session names its bus", "unix:path=/run/user/1000/bus", false, "unix:path=/run/user/1000/bus"},
        {"the bus at its usual place", nullptr, true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with a fresh runtime directory so a bus file from an earlier row cannot
        // affect it; the ScopedEnv guards restore both variables when the row ends.
        std::filesystem::remove_all(m_dir / "runtime");
        std::filesystem::create_directories(m_dir / "runtime");
        if (row.busInRuntimeDir)
            Put(m_dir / "runtime" / "bus", "");
        const ScopedEnv runtime("XDG_RUNTIME_DIR", (m_dir / "runtime").string());
        const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", row.address);
        // With neither an address nor a bus file, NoBusToStart sets the address to "disabled:"; an
        // address already set is kept; a bus file under XDG_RUNTIME_DIR leaves the variable unset.
        LauncherComposition::NoBusToStart();
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (row.expected) {
            EXPECT_STREQ(now, row.expected);
        } else {
            EXPECT_EQ(now, nullptr);
        }
    }
}

// Builds the whole window on a generated skin, with HOME and the XDG data and config directories
// moved under the test directory so nothing the window writes lands in the real home.
class LauncherWindowWiringTest : public InstallDirectory
{
protected:
    void SetUp() override
    {
        InstallDirectory::SetUp();
        // The environment is changed before the window is created, because creating and
        // initialising it is where the desktop entry is written.
        home.emplace("HOME", (m_dir / "home").string());
        dataHome.emplace("XDG_DATA_HOME", (m_dir / "home" / ".local" / "share").string());
        configHome.emplace("XDG_CONFIG_HOME", (m_dir / "home" / ".config").string());
        ASSERT_TRUE(images.isValid());
        ASSERT_TRUE(testskin::WriteAll(images.path(), {}, {64, 40}));
        // The window gets the composition's services and status model; Attach follows, since it
        // needs the window to exist to route reports to it.
        window = std::make_unique<CQuillonDlg>(composition.Services(), composition.Status());
        composition.Attach(*window);
        window->CreateWindowContent(images.path());
        window->InitDialog();
    }
    void TearDown() override
    {
        // The window goes first, while the test home is still in place, then the variables are
        // restored in reverse order of setting.
        window.reset();
        configHome.reset();
        dataHome.reset();
        home.reset();
        InstallDirectory::TearDown();
    }

    std::optional<ScopedEnv> home;
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> configHome;
    QTemporaryDir images;
    LauncherComposition composition;
    std::unique_ptr<CQuillonDlg> window;
};

TEST_F(LauncherWindowWiringTest, TheDownloadSideReachesTheWindowFromItsThread)
{
    // The reports are called on a plain thread that ends before the checks; the window's state
    // then changes while the event loop is spun, within SpinUntil's timeout.
    const CoreResourceCallbacks reports = composition.CoreResourceReports();
    std::thread worker([&] {
        reports.enableEnterGame();
        reports.startPollTimer();
    });
    worker.join();
    ASSERT_TRUE(SpinUntil(
        [&] { return window->Buttons().At(SkinLayout::Button::EnterGame).State() == CImageButton::Normal; }));
    ASSERT_TRUE(SpinUntil([&] { return window->TimerRunning(LauncherTimer::DownloadPoll); }));
}

TEST_F(LauncherWindowWiringTest, MessagesOfBothSidesShowOverTheWindow)
{
    const struct
    {
        const char* name;
        std::function<void(const QString&)> show;
    } rows[] = {
        {"patch worker", composition.PatchReports().showMessage},
        {"core resource check", composition.CoreResourceReports().showMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QString shown;
        // Every 10 ms the timer looks for a modal message box, records its text and closes it, so
        // the test never waits on a user.
        QTimer closer;
        closer.setInterval(10);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->close();
            }
        });
        closer.start();
        std::thread worker([&] { row.show(QStringLiteral("下载器启动失败!")); });
        ASSERT_TRUE(SpinUntil([&] { return !shown.isEmpty(); }));
        // The worker is joined only after the box was seen and closed, so a show call that waits
        // for the box does not block the test.
        worker.join();
        EXPECT_EQ(shown, QStringLiteral("下载器启动失败!"));
    }
}

TEST_F(LauncherWindowWiringTest, TheWindowDrawsTheModelTheOtherSidesWrite)
{
    // The window reads the same status model the composition hands out, so text set through the
    // composition appears with no further call.
    composition.Status().SetStatusTextUnicode(StatusModel::StatusLine, QStringLiteral("更新错误"));
    EXPECT_EQ(window->Status().Text(StatusModel::StatusLine), QStringLiteral("更新错误"));
    EXPECT_EQ(window->contextMenuPolicy(), Qt::CustomContextMenu) << "the system menu stand-in";
}

} // namespace

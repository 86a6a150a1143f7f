/*
 * Tests the desktop-facing pieces against a private X server or a temporary working directory.
 * They cover finding top-level windows by exact title along with their owning pid, ending the
 * downloader through its window, and starting the downloader and aria2 only when their windows are
 * absent. They also cover opening files through ShellOpen and the file-backed NamedMutex. TempCwd
 * and DisplayEnvironment change the current directory and DISPLAY and restore them when destroyed,
 * so a test creates them before the code they steer runs. Launched scripts only touch a marker
 * file, and the tests wait for it with WaitFor.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DesktopTestSupport.h"
#include "Loopback.h"
#include "launcher/download/Aria2Controller.h"
#include "launcher/download/DownloaderProcess.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/ShellOpen.h"
#include "platform/StateDirectory.h"
#include "platform/TopLevelWindow.h"

namespace fs = std::filesystem;

namespace {

// Upper bound in milliseconds for WaitFor on a marker written by a started program.
constexpr int kStartWaitMs = 5000;

class TempCwd
{
public:
    // Saves the old directory first so the destructor can return to it. Relative program names in
    // the tests then resolve inside the new folder.
    TempCwd()
    {
        m_previous = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "desktop_test_XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        fs::current_path(m_path);
    }
    ~TempCwd()
    {
        // The error_code overloads keep the destructor from throwing during cleanup.
        std::error_code ec;
        fs::current_path(m_previous, ec);
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }
    // An executable script that leaves `marker` behind when it runs.
    void Script(const std::string& name, const std::string& marker) const
    {
        const auto path = m_path / name;
        // The marker path is absolute and single-quoted, so the script writes it regardless of its
        // own working directory.
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (m_path / marker).string() << "'\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    bool Exists(const std::string& name) const { return fs::exists(m_path / name); }

private:
    fs::path m_previous;
    fs::path m_path;
};

class DisplayEnvironment
{
public:
    // An empty name unsets DISPLAY, which is how the test without a display runs.
    explicit DisplayEnvironment(const std::string& display)
    {
        if (const char* old = std::getenv("DISPLAY"))
            m_old = old;
        if (display.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayEnvironment()
    {
        // An unset and an empty earlier DISPLAY both end as unset.
        if (m_old.empty())
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", m_old.c_str(), 1);
    }

private:
    std::string m_old;
};

TEST(TopLevelWindow, FoundByExactTitleWithItsProcess)
{
    XServer server;
    ASSERT_TRUE(server.Ready());
    DisplayEnvironment environment(server.Name());
    // A real sleeping child gives the window a pid that can be killed and then reaped by this
    // test.
    const pid_t owner = SpawnChild({"sleep", "60"});
    server.CreateWindow("Orvanna下载器", owner, true);
    server.CreateWindow("aria2c_window", 0, false);

    struct Case
    {
        const char* title;
        bool found;
        long processId;
    };
    const Case cases[] = {
        {"Orvanna下载器", true, owner},
        {"aria2c_window", true, 0}, // a title in WM_NAME only, no process named
        {"Orvanna", false, 0},      // a prefix is not the title
        {"Orvanna下载器 ", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto lookup = platform::FindTopLevelWindow(c.title);
        EXPECT_EQ(lookup.found, c.found);
        EXPECT_EQ(lookup.processId, c.processId);
    }

    // Ending the downloader must reach the sleep child through the window's pid. waitpid then
    // shows the child died from SIGKILL.
    EXPECT_TRUE(TerminateDownloader());
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TopLevelWindow, NoDisplayFindsNothing)
{
    DisplayEnvironment environment("");
    EXPECT_FALSE(platform::FindTopLevelWindow("Orvanna下载器").found);
    EXPECT_FALSE(TerminateDownloader());
    EXPECT_FALSE(platform::TerminateProcessById(0));
}

TEST(StartDownloader, StartedOnlyWhenItsWindowIsAbsent)
{
    XServer server;
    ASSERT_TRUE(server.Ready());
    DisplayEnvironment environment(server.Name());
    TempCwd cwd;
    cwd.Script("Tidewell", "started"); // no Wine here: the program without ".exe" is run

    const unsigned long window = server.CreateWindow("Orvanna下载器", 0, true);
    StartDownloader();
    // The fixed 300 ms pause gives a wrongly started script time to leave its marker before the
    // absence check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cwd.Exists("started"));

    server.Destroy(window);
    // Once the window is gone and synced, the same call must start the script.
    StartDownloader();
    EXPECT_TRUE(WaitFor([&] { return cwd.Exists("started"); }, kStartWaitMs));
}

TEST(StartAria2, AWindowTitledLikeAria2MeansItRunsAlready)
{
    XServer server;
    ASSERT_TRUE(server.Ready());
    DisplayEnvironment environment(server.Name());
    TempCwd cwd;
    cwd.Script("fake-aria2", "aria2-started");
    Aria2Settings settings;
    settings.serverUrl = "http://127.0.0.1:1/rpc"; // nothing answers there
    // The short timeout makes the unanswered RPC address fail quickly.
    settings.timeoutMs = 200;
    int messages = 0;
    // Counts messages shown to the user; the end of the test expects none.
    settings.showMessage = [&](const QString&) { ++messages; };

    const unsigned long window = server.CreateWindow("aria2c_window", 0, false);
    {
        CAria2Controller controller("./fake-aria2 --enable-rpc", nullptr, settings);
        EXPECT_TRUE(controller.StartAria2());
        // Seeing the window, StartAria2 reports success and holds the shared mutex, while the
        // script itself is not run.
        EXPECT_TRUE(controller.HoldsSharedMutex());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cwd.Exists("aria2-started"));

    server.Destroy(window);
    // This controller is only constructed, never told to start, yet the marker must appear, so
    // construction alone starts the program when no window exists.
    CAria2Controller controller("./fake-aria2 --enable-rpc", nullptr, settings);
    EXPECT_TRUE(WaitFor([&] { return cwd.Exists("aria2-started"); }, kStartWaitMs));
    EXPECT_EQ(messages, 0);
}

TEST(ShellOpen, RunsNativeProgramsAndExeStandIns)
{
    // With Wine present, .exe names would be handed to it, and the rows expecting the native file
    // would not hold.
    if (!platform::FindProgram("wine").empty())
        GTEST_SKIP() << "Wine is installed: .exe files go to Wine";
    TempCwd cwd;
    cwd.Script("tool", "tool-ran");
    cwd.Script("native", "native-ran");
    std::ofstream(cwd.Path() / "plain.txt") << "text";

    struct Case
    {
        const char* name;
        const char* file;
        bool started;
        const char* marker;
    };
    const Case cases[] = {
        {"exe without Wine runs the native file", "tool.exe", true, "tool-ran"},
        {"native program by name", "native", true, "native-ran"},
        {"Windows-style relative path", ".\\native", true, "native-ran"},
        {"exe with no native stand-in", "absent.exe", false, nullptr},
        {"missing file", "absent", false, nullptr},
        {"empty name", "", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the marker first keeps a marker left from an earlier row or run from passing
        // the wait.
        if (c.marker)
            fs::remove(cwd.Path() / c.marker);
        EXPECT_EQ(platform::ShellOpen(c.file), c.started);
        if (c.marker) {
            EXPECT_TRUE(WaitFor([&] { return cwd.Exists(c.marker); }, kStartWaitMs));
        }
    }
}

// Open reports through existed whether another holder, in this process or another, has the name
// open. Once every holder is closed it reports false again, while the .lock file stays in the
// state directory.
TEST(NamedMutex, ExistsWhileAnyHolderLives)
{
    const TempCwd install;
    const auto directory = platform::StateDirectory(install.Path());
    ASSERT_TRUE(directory) << directory.Message();
    const std::string name = "DesktopTestMutex";
    bool existed = true;
    {
        platform::NamedMutex first;
        ASSERT_TRUE(first.Open(directory.Value(), name, existed));
        EXPECT_FALSE(existed);

        platform::NamedMutex second;
        ASSERT_TRUE(second.Open(directory.Value(), name, existed));
        EXPECT_TRUE(existed);

        // Another process sees it too.
        const pid_t child = ::fork();
        if (child == 0) {
            platform::NamedMutex other;
            bool otherExisted = false;
            ::_exit(other.Open(directory.Value(), name, otherExisted) && otherExisted ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    platform::NamedMutex again;
    ASSERT_TRUE(again.Open(directory.Value(), name, existed));
    EXPECT_FALSE(existed) << "the last holder is gone";
    // The lock file is left in place after all holders close, so its presence alone does not make
    // existed true.
    EXPECT_TRUE(fs::is_regular_file(install.Path() / ".launcher" / (name + ".lock")));

    platform::NamedMutex bad;
    // A name containing a slash is rejected, and the object stays closed.
    EXPECT_FALSE(bad.Open(directory.Value(), "a/b", existed));
    EXPECT_FALSE(bad.IsOpen());
    platform::NamedMutex nowhere;
    // A state directory that does not exist also makes Open fail.
    EXPECT_FALSE(nowhere.Open(install.Path() / "missing", name, existed));
}

} // namespace

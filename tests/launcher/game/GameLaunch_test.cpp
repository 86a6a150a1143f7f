/*
 * Tests how GameLaunch turns the GameClient entry of Launcher.ini into a program and working
 * directory, and how it starts that program or says why it cannot. ResolveClient is checked as a
 * pure function on a fixed base path; the other tests use the InstallDirectory fixture with shell
 * scripts that write their working directory and arguments to a record file, which WaitForRecord
 * polls because the started program runs detached. PATH is changed to control whether Wine is
 * found and set back afterwards.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InstallDirectory.h"
#include "launcher/game/GameLaunch.h"

namespace {

namespace fs = std::filesystem;
using GameLaunchTest = InstallDirectory;

// Waits for a started program to finish writing its record; the program runs detached.
std::string WaitForRecord(const fs::path& file)
{
    // Up to 500 tries 10 ms apart, about five seconds; END is the script's last line, so a file
    // without it is still being written.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(file)) {
            const std::string text = InstallDirectory::Content(file);
            if (text.find("END") != std::string::npos)
                return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fixed text that no expectation matches, so a timeout shows up as a plain mismatch.
    return "(no record)";
}

// A stand-in program that records its working directory and arguments.
void PutRecorder(const fs::path& at, const fs::path& record)
{
    // The record path is single-quoted in the script; pwd gives the working directory and each
    // argument gets its own arg: line.
    InstallDirectory::Put(at, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"arg:$a\"; done; echo END; } > '" +
                                  record.string() + "'\n");
    ::chmod(at.c_str(), 0755);
}

struct ResolveCase
{
    const char* name;
    const char* client;
    const char* program;          // relative to the current directory; nullptr: refused
    const char* workingDirectory; // relative to the current directory
};

TEST(GameLaunchResolve, ClientPathAndWorkingDirectory)
{
    // A path that need not exist: every case here resolves from the text alone.
    const fs::path cwd = "/games/orvanna";
    const ResolveCase cases[] = {
        {"three folders deep", "Bin\\Bin\\Release\\Game.exe", "Bin/Bin/Release/Game.exe", "Bin/Bin/Release"},
        {"forward slashes: working directory is the current one", "Bin/Bin/Release/Game.exe",
         "Bin/Bin/Release/Game.exe", ""},
        {"no folder", "Game.exe", "Game.exe", ""},
        {"leading dot folder", ".\\Bin\\Game.exe", "Bin/Game.exe", "Bin"},
        {"leading backslash skipped", "\\Bin\\Game.exe", "Bin/Game.exe", "Bin"},
        {"mixed: last backslash counts", "Bin\\Sub/Game.exe", "Bin/Sub/Game.exe", "Bin"},
        {"empty", "", nullptr, nullptr},
        {"leaves the install directory", "..\\other\\Game.exe", nullptr, nullptr},
        {"leaves it after a folder", "Bin\\..\\..\\Game.exe", nullptr, nullptr},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = GameLaunch::ResolveClient(cwd, c.client);
        ASSERT_EQ(target.has_value(), c.program != nullptr);
        if (!target)
            continue;
        // Both sides are normalized so ./ segments and separators compare equal.
        EXPECT_EQ(target->program.lexically_normal(), (cwd / c.program).lexically_normal());
        // An empty workingDirectory in the table means the base directory itself.
        EXPECT_EQ(target->workingDirectory.lexically_normal(),
                  *c.workingDirectory ? (cwd / c.workingDirectory).lexically_normal() : cwd);
    }
}

TEST_F(GameLaunchTest, LoadsTheClientFromTheLauncherSection)
{
    // Only the [Launcher] section counts; the GameClient under [Patcher] must be ignored.
    Put(LauncherIni(),
        "[Launcher]\nGameResources=res\nGameClient=Bin\\Game.exe\n[Patcher]\nGameClient=wrong\n");
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    EXPECT_EQ(launch.GameClient(), "Bin\\Game.exe");
}

TEST_F(GameLaunchTest, MissingFileGivesEmptyClientAndNoStart)
{
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    EXPECT_EQ(launch.GameClient(), "");
    const platform::Status started = launch.LaunchGame();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.Message(), "无法启动游戏:Launcher.ini中没有设置游戏客户端(GameClient)。");
}

TEST_F(GameLaunchTest, StartsClientWithFixedArgumentInItsFolder)
{
    const fs::path record = m_dir / "record.txt";
    // The client sits two backslash folders deep, so it must run in Bin/Client.
    PutRecorder(m_dir / "Bin" / "Client" / "game.sh", record);
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin\\Client\\game.sh\n");
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    ASSERT_TRUE(launch.LaunchGame());
    EXPECT_EQ(WaitForRecord(record),
              (m_dir / "Bin" / "Client").string() + "\narg:192.168.0.2:11188:192.168.0.2:6606\nEND\n");

    // The same argument on a second start, and the settings files do not change it.
    Put(UserSetting(), "[Variable]\ngraph_full_screen=1\n");
    // The record is removed so WaitForRecord can only see the second run's output.
    fs::remove(record);
    ASSERT_TRUE(launch.LaunchGame());
    EXPECT_EQ(WaitForRecord(record),
              (m_dir / "Bin" / "Client").string() + "\narg:192.168.0.2:11188:192.168.0.2:6606\nEND\n");
}

TEST_F(GameLaunchTest, ForwardSlashClientStartsInCurrentDirectory)
{
    const fs::path record = m_dir / "record.txt";
    PutRecorder(m_dir / "Bin" / "game.sh", record);
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin/game.sh\n");
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    ASSERT_TRUE(launch.LaunchGame());
    EXPECT_EQ(WaitForRecord(record), m_dir.string() + "\narg:192.168.0.2:11188:192.168.0.2:6606\nEND\n");
}

TEST_F(GameLaunchTest, WindowsClientGoesThroughWineWhenInstalled)
{
    const fs::path record = m_dir / "record.txt";
    const fs::path tools = m_dir / "tools";
    PutRecorder(tools / "wine", record);
    Put(m_dir / "Bin" / "Game.exe", "MZ");
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin\\Game.exe\n");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.string() + ":" + oldPath).c_str(), 1);
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    // The result is taken before PATH is restored and asserted only after, so a failure does not
    // leave PATH changed.
    const bool started = launch.LaunchGame().Ok();
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(WaitForRecord(record), (m_dir / "Bin").string() +
                                         "\narg:" + (m_dir / "Bin" / "Game.exe").string() +
                                         "\narg:192.168.0.2:11188:192.168.0.2:6606\nEND\n");
}

TEST_F(GameLaunchTest, WithoutWineANativeBuildBesideTheExeRuns)
{
    const fs::path record = m_dir / "record.txt";
    // Game, beside Game.exe without the suffix, is what runs when Wine is absent; it still gets
    // the fixed argument and runs in Bin.
    PutRecorder(m_dir / "Bin" / "Game", record);
    Put(m_dir / "Bin" / "Game.exe", "MZ");
    Put(LauncherIni(), "[Launcher]\nGameClient=Bin\\Game.exe\n");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1); // no Wine to be found
    GameLaunch launch;
    launch.LoadLaunchSettings("Launcher.ini");
    const bool started = launch.LaunchGame().Ok();
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(WaitForRecord(record),
              (m_dir / "Bin").string() + "\narg:192.168.0.2:11188:192.168.0.2:6606\nEND\n");
}

// Each client that cannot start is named to the player with the reason; nothing else runs.
TEST_F(GameLaunchTest, UnstartableClientsSayWhichAndWhy)
{
    Put(m_dir / "Bin" / "notexec.sh", "#!/bin/sh\n");
    Put(m_dir / "Bin" / "Game.exe", "MZ");
    // Execute permission on bytes the system cannot run, so only the start itself can fail.
    Put(m_dir / "Bin" / "garbage", std::string("\x01\x02\x03", 3));
    ::chmod((m_dir / "Bin" / "garbage").c_str(), 0755);
    fs::create_directories(m_dir / "Bin" / "folder");
    // Runnable, but outside the install directory.
    const fs::path outside = m_dir.parent_path() / (m_dir.filename().string() + "-outside.sh");
    const fs::path record = m_dir / "record.txt";
    PutRecorder(outside, record);
    const struct
    {
        const char* name;
        std::string client;
        const char* reason;
    } rows[] = {
        {"missing", "Bin\\missing.exe", "文件不存在。"},
        {"not executable", "Bin\\notexec.sh", "文件没有执行权限。"},
        {"a folder", "Bin\\folder", "这不是一个程序文件。"},
        {"outside the install directory", "..\\" + outside.filename().string(), "它不在游戏安装目录中。"},
        {"a Windows program without Wine or a native build", "Bin\\Game.exe",
         "这是Windows程序,需要先安装Wine。"},
        {"executable, but no program the system can run", "Bin\\garbage", "无法运行它("},
    };
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1); // no Wine to be found
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Put(LauncherIni(), "[Launcher]\nGameClient=" + row.client + "\n");
        GameLaunch launch;
        launch.LoadLaunchSettings("Launcher.ini");
        const platform::Status started = launch.LaunchGame();
        ASSERT_FALSE(started);
        // rfind at position 0 tests for a prefix: the message begins with the client as written
        // and the reason, and the last row fixes only the opening of a reason that goes on.
        EXPECT_EQ(started.Message().rfind("无法启动游戏客户端 " + row.client + ":\n" + row.reason, 0), 0u)
            << started.Message();
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    // The script lies outside m_dir, so it is removed here.
    fs::remove(outside);
    // A missing record shows the outside script never ran.
    EXPECT_FALSE(fs::exists(record));
}

} // namespace

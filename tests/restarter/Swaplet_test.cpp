/*
 * Runs the Swaplet program end to end in a scratch install folder: each test writes a command
 * file, runs Swaplet on it through the shell under a 20 second timeout, then checks the files, the
 * captured output and the exit code. The fixture links the program into the folder and adds a
 * Launcher script that appends to launcher-ran, so a test can tell whether Swaplet started it
 * after the commands. Programs Swaplet starts keep running after it returns, so checks on them
 * poll for a while instead of looking once.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Swaplet's exact text for a wrong argument count; tests compare the whole output to it.
const char* const kUsage = "Usage: FileContainingCommands\n";

// A scratch install directory (with a blank in its name, as "Program Files" has) holding the
// program under test and a stand-in launcher that leaves a mark when it runs.
class SwapletTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string; it returns null on failure.
        std::string pattern = (fs::temp_directory_path() / "swaplet-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_dir = m_root / "Orvanna Game";
        fs::create_directory(m_dir);
        // The link lets a command such as ./Swaplet start another instance from inside the install
        // folder.
        fs::create_symlink(SWAPLET_PROGRAM, m_dir / "Swaplet");
        // The script appends, so launcher-ran gains one "started" line per launch.
        WriteScript("Launcher", "echo started >> launcher-ran");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void WriteScript(const std::string& name, const std::string& body) const
    {
        const fs::path path = m_dir / name;
        // The temporary stream is flushed and closed at the end of the statement, before the
        // permissions are set; owner_all replaces every bit with read, write and execute for the
        // owner.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    void Put(const fs::path& relative, const std::string& bytes) const
    {
        fs::create_directories((m_dir / relative).parent_path());
        // Binary mode keeps CR LF bytes exactly as given.
        std::ofstream(m_dir / relative, std::ios::binary) << bytes;
    }
    std::string Read(const fs::path& relative) const
    {
        std::ifstream in(m_dir / relative, std::ios::binary);
        // The extra parentheses stop the line being parsed as a function declaration; a missing
        // file reads as an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Exists(const fs::path& relative) const { return fs::exists(m_dir / relative); }

    // Runs Swaplet in the install directory; its output (and that of anything it starts) goes to
    // "out.txt". Returns the exit code (124 when it had to be stopped: it should never wait).
    int Run(const std::string& args) const
    {
        // The folder name holds a blank, hence the single quotes; exec lets timeout replace the
        // shell, so its exit code, 124 on a time-out, reaches std::system. The redirection follows
        // the cd, so out.txt lands in the install folder.
        const std::string command = "cd '" + m_dir.string() + "' && exec timeout 20 '" + SWAPLET_PROGRAM +
                                    "' " + args + " > out.txt 2>&1";
        const int status = std::system(command.c_str());
        // A run ended by a signal gives -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Started programs run on their own: wait for what they leave behind.
    bool AwaitText(const fs::path& relative, const std::string& text) const
    {
        // 500 tries 10 ms apart give up after about 5 seconds.
        for (int i = 0; i < 500; ++i) {
            if (Read(relative).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool LauncherStarted() const { return AwaitText("launcher-ran", "started"); }
    // A launcher start would have left its mark well within this time.
    bool LauncherStayedAway() const
    {
        // No mark after 200 ms is taken to mean the launcher was never started.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !Exists("launcher-ran");
    }

    fs::path m_root;
    fs::path m_dir;
};

TEST_F(SwapletTest, CompletesTheFileAPatchRunLeaves)
{
    Put("Data/a.pak", "old a");
    Put("Data/a.pak.patched.tmp", "new a");
    Put("Launcher.dat", "old launcher data");
    Put("Launcher.dat.patched.tmp", "new launcher data");
    // CR LF ends and quoted absolute paths: for each file the shell removes the old copy and moves
    // its .patched.tmp copy into its place.
    std::string commands = "#Sleep 1000\r\n";
    for (const char* name : {"Data/a.pak", "Launcher.dat"}) {
        const std::string abs = (m_dir / name).string();
        commands += "rm -f \"" + abs + "\"\r\n";
        commands += "mv -f \"" + abs + ".patched.tmp\" \"" + abs + "\"\r\n";
    }
    commands += "#CreateProcess \"Swaplet.exe\"\r\n#DeleteThisFile\r\n";
    Put("autopatcherRestart.txt", commands);

    const auto start = Clock::now();
    EXPECT_EQ(Run("autopatcherRestart.txt"), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000)) << "the sleep comes first";
    EXPECT_EQ(Read("Data/a.pak"), "new a");
    EXPECT_EQ(Read("Launcher.dat"), "new launcher data");
    EXPECT_FALSE(Exists("Data/a.pak.patched.tmp"));
    EXPECT_FALSE(Exists("Launcher.dat.patched.tmp"));
    EXPECT_FALSE(Exists("autopatcherRestart.txt"));
    EXPECT_TRUE(LauncherStarted());
    // The second Swaplet has no argument: it prints the usage and ends.
    EXPECT_TRUE(AwaitText("out.txt", kUsage));
    // Only the usage text is expected: rm and mv print nothing on success, and the launcher writes
    // to its own file.
    EXPECT_EQ(Read("out.txt"), kUsage);
}

TEST_F(SwapletTest, TheSecondInstanceEndsWithOneAndTheFirstGoesOn)
{
    // sh -c records the second instance's exit code in second.txt, while the first instance must
    // still go on to touch "after" and delete the file.
    Put("cmds.txt",
        "#CreateProcess sh -c \"./Swaplet; echo second=$? > second.txt\"\ntouch after\n#DeleteThisFile\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_TRUE(AwaitText("second.txt", "second=1\n"));
    EXPECT_TRUE(Exists("after"));
    EXPECT_FALSE(Exists("cmds.txt"));
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, AProgramThatCannotBeStartedStopsEverything)
{
    Put("cmds.txt", "#CreateProcess \"NoSuchProgram.exe\" x\ntouch after\n#DeleteThisFile\n");
    // A #CreateProcess that cannot start makes Swaplet exit with 1 at once, printing nothing,
    // leaving the command file and starting no launcher.
    EXPECT_EQ(Run("cmds.txt"), 1);
    EXPECT_EQ(Read("out.txt"), "");
    EXPECT_FALSE(Exists("after")) << "no later command runs";
    EXPECT_TRUE(Exists("cmds.txt"));
    EXPECT_TRUE(LauncherStayedAway());
}

TEST_F(SwapletTest, ErrorsBeforeAnyCommand)
{
    fs::create_directory(m_dir / "folder");
    // Opening a FIFO for reading can block, so the row expects an error message rather than a hang
    // that would end in timeout's 124.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    Put("empty.txt", "");
    const struct
    {
        const char* name;
        const char* args;
        const char* output;
    } cases[] = {
        {"no argument", "", kUsage},
        {"two arguments", "a.txt b.txt", kUsage},
        {"missing file", "missing.txt", "Error: Cannot open missing.txt\n"},
        {"path as passed", "./sub/../missing.txt", "Error: Cannot open ./sub/../missing.txt\n"},
        {"a directory", "folder", "Error: Cannot open folder\n"},
        {"a FIFO", "fifo", "Error: Cannot open fifo\n"},
        {"empty file", "empty.txt", ""},
    };
    // Every row, the empty file included, must exit with 1; the empty file also prints nothing and
    // is left in place.
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args), 1) << c.name;
        EXPECT_EQ(Read("out.txt"), c.output) << c.name;
    }
    EXPECT_TRUE(Exists("empty.txt"));
    EXPECT_TRUE(LauncherStayedAway());
}

TEST_F(SwapletTest, AnEmptyFirstLineRunsNothingButStartsTheLauncher)
{
    // The first line is empty, so nothing runs, not even #DeleteThisFile, yet the exit code is 0
    // and the launcher still starts.
    Put("cmds.txt", "\r\ntouch never\r\n#DeleteThisFile\r\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_FALSE(Exists("never"));
    EXPECT_TRUE(Exists("cmds.txt"));
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, AnEmptyLineEndsTheList)
{
    // The empty second line ends the list after the sleep, so #DeleteThisFile is never reached and
    // the file stays.
    Put("cmds.txt", "#Sleep 500\n\n#DeleteThisFile\n");
    const auto start = Clock::now();
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(Exists("cmds.txt"));
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, ShellFailuresDoNotStopTheRun)
{
    // false and the failing rm both return nonzero, yet Swaplet goes on to later lines and still
    // exits 0.
    Put("cmds.txt", "false\nrm \"does not exist\"\n#sleep 1 ; touch lowercase\ntouch after\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_TRUE(Exists("after"));
    EXPECT_FALSE(Exists("lowercase")) << "a lowercase #sleep goes to the shell, which takes it for a comment";
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, DeleteThisFileWithMoreTextAndNoLineEndByRelativePath)
{
    // The last line has extra text and no line end, and the path is relative to the working
    // folder; only the file is deleted, not its folder.
    Put("sub/cmds.txt", "touch ran\n#DeleteThisFile at the end");
    EXPECT_EQ(Run("sub/cmds.txt"), 0);
    EXPECT_TRUE(Exists("ran"));
    EXPECT_FALSE(Exists("sub/cmds.txt"));
    EXPECT_TRUE(Exists("sub"));
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, ALongLineRunsAsOneCommand)
{
    const std::string payload(400, 'x');
    // Cut after 254 characters, the head would print to the output and the tail would fail
    // as a command of its own.
    Put("cmds.txt", "printf '%s' " + payload + " > long.txt\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_EQ(Read("long.txt"), payload);
    EXPECT_EQ(Read("out.txt"), "") << "nothing else ran";
}

TEST_F(SwapletTest, AnOverlongLineIsReportedAndTheRestRuns)
{
    // Well past the limit; its head alone would be a command of its own.
    const std::string overlong = "touch head" + std::string(3 * 1024 * 1024, 'x');
    // The overlong line ends in CR LF; the line after it must still be found and run.
    Put("cmds.txt", "touch before\n" + overlong + "\r\ntouch after\n#DeleteThisFile\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_TRUE(Exists("before"));
    EXPECT_TRUE(Exists("after"));
    EXPECT_FALSE(Exists("head")) << "no piece of the long line ran";
    // Lines count from 1, and the message names the limit in bytes.
    EXPECT_EQ(Read("out.txt"), "Error: Line 2 of cmds.txt is longer than 65536 bytes and was not run\n");
    EXPECT_FALSE(Exists("cmds.txt"));
    EXPECT_TRUE(LauncherStarted());
}

TEST_F(SwapletTest, AMissingLauncherIsNoError)
{
    // Without the Launcher script Swaplet still runs its commands and exits 0.
    fs::remove(m_dir / "Launcher");
    Put("cmds.txt", "touch ran\n#DeleteThisFile\n");
    EXPECT_EQ(Run("cmds.txt"), 0);
    EXPECT_TRUE(Exists("ran"));
    EXPECT_FALSE(Exists("cmds.txt"));
}

} // namespace

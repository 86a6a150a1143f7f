/*
 * Exercises the platform process helpers. SplitCommandLine turns one command string into argument
 * words. FindProgram resolves a name to an executable file path. StartProcess launches a program
 * without waiting and reports only whether it started. The fixture gives each test a fresh
 * directory made current, so bare names resolve there before PATH. A started script runs on its
 * own, so it writes its result to a temporary file and renames it, and the test polls for the
 * final name before reading. StartOptions adds a working directory, a new session and discarded
 * output.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ScopedInstallDir.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

// One row of the split table: the raw command line and the exact argument vector it must produce,
// with empty words kept as arguments.
struct SplitCase
{
    const char* commandLine;
    std::vector<std::string> expected;
};

// Traced from the table: in a\\\"b the source holds three backslashes and then a quote, so the odd
// run halves to one backslash and the quote becomes literal, giving a\"b. A run of four before a
// quote halves to two and lets the quote open a span. Backslashes not followed by a quote stay as
// they are.
TEST(SplitCommandLine, FollowsTheWindowsRules)
{
    // The argument rows are those Microsoft documents for the C run-time's parsing.
    const SplitCase cases[] = {
        {"", {}},
        {" \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a  ", {"prog", "a"}},
        {"prog\ta\tb", {"prog", "a", "b"}},
        {"prog \"abc\" d e", {"prog", "abc", "d", "e"}},
        {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
        {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
        {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
        {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
        {"prog \"\"", {"prog", ""}},
        {"prog \"\" \"\"", {"prog", "", ""}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
        {"prog trailing\\", {"prog", "trailing\\"}},
        {"\"Swaplet.exe\"", {"Swaplet.exe"}},
        {"\"C:\\Program Files\\Game\\x.exe\" -a", {"C:\\Program Files\\Game\\x.exe", "-a"}},
        {"C:\\dir\\\"x.exe", {"C:\\dir\\x.exe"}},
        {"\"dir\\\\\" arg", {"dir\\\\", "arg"}},
        // The program name: quotes toggle anywhere and are dropped, backslashes stay.
        {"C:\\dir\\\"my app\".exe a", {"C:\\dir\\my app.exe", "a"}},
        {"\"C:\\a b\"\\x.exe c", {"C:\\a b\\x.exe", "c"}},
        {"a\"b c\"d\" e f", {"ab cd e f"}},
        // GBK (0x95 0x5C is one character): its second byte is no escape and no quote.
        {"prog \x95\x5C\" a b\"", {"prog", "\x95\x5C a b"}},
        {"prog \x95\x5C\\\"x", {"prog", "\x95\x5C\"x"}},
        {"prog \"\x95\x5C\" c", {"prog", "\x95\x5C", "c"}},
        {"prog \x81\"a b", {"prog", "\x81\"a", "b"}},
        {"\x81\"x y", {"\x81\"x", "y"}},
        {"prog \x81", {"prog", "\x81"}},
    };
    // Streaming the raw command line into the failure message names the row that failed.
    for (const SplitCase& c : cases)
        EXPECT_EQ(platform::SplitCommandLine(c.commandLine), c.expected) << c.commandLine;
}

// Fixture that gives each test its own ScopedInstallDir and makes it the current directory, so
// scripts and relative names used by the tests resolve inside it.
class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT here stops the test if the directory cannot be made current, since every later
        // lookup by bare name depends on it.
        ASSERT_TRUE(m_temp.MakeCurrent());
        m_dir = m_temp.Path();
    }

    // Delegates to WriteScript. The default owner_all mode makes the file runnable, and tests pass
    // owner read and write alone to get a file that must be rejected as not executable.
    fs::path Script(const std::string& name, const std::string& body,
                    fs::perms perms = fs::perms::owner_all) const
    {
        return m_temp.WriteScript(name, body, perms);
    }

    // Waits for a file that a started program writes (the program runs on its own).
    // The scripts write a temporary file and rename it: a file that exists holds all it will.
    std::string AwaitFile(const fs::path& path) const
    {
        // Polls every 10 ms for at most 500 tries, about 5 seconds, so a program that never writes
        // ends the wait instead of hanging the test.
        for (int i = 0; i < 500 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_temp.Read(path);
    }

    ScopedInstallDir m_temp{"process"};
    fs::path m_dir;
};

TEST_F(ProcessTest, FindProgramLooksInTheCurrentDirectoryFirstAndDropsExe)
{
    const fs::path swaplet = Script("Swaplet", "exit 0");
    const fs::path shadow = Script("sh", "exit 0"); // same name as a program on PATH
    Script("notes", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    // A directory normally carries its search bit, so this row shows that an executable mode alone
    // does not make a match.
    fs::create_directory(m_dir / "folder.exe");

    EXPECT_EQ(platform::FindProgram("Swaplet.exe"), swaplet);
    EXPECT_EQ(platform::FindProgram("Swaplet.EXE"), swaplet);
    EXPECT_EQ(platform::FindProgram("Swaplet"), swaplet);
    EXPECT_EQ(platform::FindProgram("sh"), shadow);
    EXPECT_EQ(platform::FindProgram("./Swaplet.exe"), swaplet);
    EXPECT_EQ(platform::FindProgram(".\\Swaplet.exe"), swaplet);
    EXPECT_EQ(platform::FindProgram(swaplet.string()), swaplet);
    EXPECT_TRUE(platform::FindProgram("notes").empty()) << "not executable";
    EXPECT_TRUE(platform::FindProgram("folder.exe").empty()) << "a directory";
    EXPECT_TRUE(platform::FindProgram("NoSuchProgram.exe").empty());
    EXPECT_TRUE(platform::FindProgram("").empty());
    EXPECT_TRUE(platform::FindProgram("./nothing/here").empty());
}

// env has no copy in the test directory, so it must come from PATH, be returned as an absolute
// path, and also be found when written with .exe.
TEST_F(ProcessTest, FindProgramSearchesPath)
{
    const fs::path found = platform::FindProgram("env");
    EXPECT_TRUE(found.is_absolute()) << found;
    EXPECT_EQ(found.filename(), "env");
    EXPECT_EQ(platform::FindProgram("env.exe"), found);
}

TEST_F(ProcessTest, MissingOrUnrunnableProgramsAreReportedAsFailures)
{
    Script("notes", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    // A script whose interpreter is missing fails in exec itself.
    const fs::path broken = m_dir / "broken";
    // The shebang names a missing interpreter while the file itself is executable, so only the
    // exec step can fail, and StartProcess must still report that as false.
    std::ofstream(broken) << "#!/no/such/interpreter\n";
    fs::permissions(broken, fs::perms::owner_all);
    const fs::path ok = Script("ok", "exit 0");

    EXPECT_FALSE(platform::StartProcess("NoSuchProgram.exe"));
    EXPECT_FALSE(platform::StartProcess("notes"));
    EXPECT_FALSE(platform::StartProcess("broken"));
    EXPECT_FALSE(platform::StartProcess(""));
    EXPECT_FALSE(platform::StartProcess(std::vector<std::string>{}));
    platform::StartOptions badDirectory;
    // The program is found, but a working directory that does not exist still makes the start
    // fail.
    badDirectory.workingDirectory = m_dir / "missing";
    EXPECT_FALSE(platform::StartProcess("ok", badDirectory));
}

// The command line splits into a b, c"d and an empty word, and the script brackets each one, which
// gives [a b][c"d][].
TEST_F(ProcessTest, StartsWithTheSplitArgumentsAndDoesNotWait)
{
    // The program waits for a file that the test writes only after StartProcess returned.
    Script("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > args.tmp; mv args.tmp args\n"
                       "i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                       "[ -e go ] && echo done > finished.tmp && mv finished.tmp finished");
    // The script blocks until go exists, for at most 1000 sleeps of 10 ms. If StartProcess waited
    // for the program to exit, it would return only after that loop ran out, and finished would
    // never be written.
    ASSERT_TRUE(platform::StartProcess("echoargs.exe \"a b\" c\\\"d \"\""));
    EXPECT_EQ(AwaitFile(m_dir / "args"), "[a b][c\"d][]");
    std::ofstream(m_dir / "go") << "go";
    EXPECT_EQ(AwaitFile(m_dir / "finished"), "done\n");
}

TEST_F(ProcessTest, LeavesNoChildToReap)
{
    Script("quick", "echo ran > ran.tmp; mv ran.tmp ran");
    ASSERT_TRUE(platform::StartProcess("quick"));
    EXPECT_EQ(AwaitFile(m_dir / "ran"), "ran\n");
    // The program has ended; it was never our child, so nothing is left to wait for.
    errno = 0;
    // WNOHANG keeps the call from blocking. A result of -1 with ECHILD means this process has no
    // children at all, neither running nor exited.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, OptionsSessionDirectoryAndOutput)
{
    fs::create_directory(m_dir / "work");
    const fs::path report = m_dir / "report";
    // The script records its working directory, then its pid and its session id (field 6 of
    // /proc/<pid>/stat), then the target of its stderr, and finally renames the temporary file to
    // report.
    Script("probe", "tmp=\"" + report.string() +
                        ".tmp\"\n"
                        "echo \"$(pwd)\" > \"$tmp\"\n"
                        "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" >> \"$tmp\"\n"
                        "readlink /proc/$$/fd/2 >> \"$tmp\"\n"
                        "mv \"$tmp\" \"" +
                        report.string() + "\"");
    platform::StartOptions options;
    options.newSession = true;
    options.discardOutput = true;
    options.workingDirectory = m_dir / "work";
    ASSERT_TRUE(platform::StartProcess("probe", options));
    std::istringstream lines(AwaitFile(report));
    std::string cwd, pid, sid, out;
    // Extraction by whitespace splits the second line into pid and sid, so four words come from
    // three lines.
    lines >> cwd >> pid >> sid >> out;
    EXPECT_EQ(cwd, (m_dir / "work").string());
    EXPECT_EQ(pid, sid) << "the program leads its own session";
    // discardOutput points the program's stderr at /dev/null, which readlink on fd 2 shows.
    EXPECT_EQ(out, "/dev/null");
}

TEST_F(ProcessTest, WithoutOptionsTheSessionIsInherited)
{
    const fs::path report = m_dir / "report";
    Script("probe", "cut -d' ' -f6 /proc/$$/stat > report.tmp; mv report.tmp report");
    ASSERT_TRUE(platform::StartProcess("probe"));
    const std::string sid = AwaitFile(report);
    // stol stops at the trailing newline the script wrote, so the session id compares as a number
    // with the test's own getsid(0).
    EXPECT_EQ(std::stol(sid), static_cast<long>(::getsid(0)));
}

} // namespace

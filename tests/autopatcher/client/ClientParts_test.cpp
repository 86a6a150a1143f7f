/*
 * Tests three client parts without a network. StreamHasher is fed its input in slices of several
 * sizes and must give the same fixed hashes each time. InstallTree::CheckName must accept plain
 * relative names and refuse the rest, always with a message. RestartScript's command text is split
 * into its shell lines (those not starting with '#'), written to a script and run by /bin/sh in a
 * scratch folder, both whole and cut short after any line.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/client/RestartScript.h"
#include "autopatcher/wire/StreamHasher.h"

using namespace autopatcher;

namespace {

using namespace clienttest;

// Hands StreamHasher consecutive slices of at most piece bytes, with the total size given up
// front. For 65537 bytes in pieces of 1000 that is 65 full slices and one of 537; in pieces of
// 65536 it is one of 65536 and one of 1.
std::uint32_t HashInPieces(const std::string& data, std::size_t piece)
{
    StreamHasher hasher(static_cast<std::uint32_t>(data.size()));
    for (std::size_t at = 0; at < data.size(); at += piece)
        hasher.Update(reinterpret_cast<const std::uint8_t*>(data.data()) + at,
                      std::min(piece, data.size() - at));
    return hasher.Final();
}

// Byte i is (7 * i + 3) mod 256: byte 0 is 3, byte 1 is 10, and byte 37 wraps to 6. Inputs of
// different lengths therefore share their common prefix.
std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((7 * i + 3) % 256);
    return s;
}

// The reference's vectors, fed in pieces that do and do not line up with the 64 KiB blocks.
TEST(StreamHasher, MatchesRakNetsFileHashInAnyPieces)
{
    const struct
    {
        std::string data;
        std::uint32_t hash;
    } vectors[] = {
        {"", 0x00000000},
        {"a", 0x115ea782},
        {"abcd", 0xdad8b8db},
        {"\xff", 0x00000000},
        {"ab\x80", 0x81aa4bd5},
        {std::string(100, '\0'), 0x89ef73d7},
        {Pattern(65535), 0x1bf8d74b},
        {Pattern(65536), 0x04779bb2},
        {Pattern(65537), 0x5255267c},
        {Pattern(131075), 0x592a2c14},
    };
    // Each vector is hashed four ways. Pieces of 1 and 1000 cross block boundaries mid-slice,
    // 65536 lines up with them, and 100000 takes inputs up to that size in a single call.
    for (const auto& v : vectors)
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, std::size_t{100000}})
            EXPECT_EQ(HashInPieces(v.data, piece), v.hash)
                << v.data.size() << " bytes in pieces of " << piece;
}

TEST(InstallTree, AcceptsOnlyPlainRelativeNames)
{
    // 512 plain letters, so length is the only thing this row can be refused for.
    static const std::string tooLong(512, 'a');
    // The ".launcher" rows show that only a first component of exactly ".launcher" is refused. The
    // same component deeper in the path, or a longer first component, passes.
    const struct
    {
        const char* name;
        bool ok;
    } rows[] = {
        {"readme.txt", true},
        {"data/levels/deep/er/nested.cfg", true},
        {"data/my file.txt", true},
        {"\xd3\xce\xcf\xb7/a.txt", true},
        {"..a/b..", true},
        {"data/.launcher/x", true},
        {".launcher2/x", true},
        {".launcherx", true},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"./a", false},
        {"a//b", false},
        {"a/", false},
        {"a\nb", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\\b", false},
        {tooLong.c_str(), false},
        {".launcher", false},
        {".launcher/aria2.secret", false},
        {".launcher/sub/lock", false},
    };
    for (const auto& row : rows) {
        const platform::Status checked = InstallTree::CheckName(row.name);
        EXPECT_EQ(checked.Ok(), row.ok) << row.name;
        // Every refusal must explain itself; accepted names only need Ok().
        if (!checked) {
            EXPECT_FALSE(checked.Message().empty()) << row.name;
        }
    }
}

// The command file's shell lines move files whose names would otherwise run commands.
TEST(RestartScript, ShellLinesMoveAnyNameLiterally)
{
    const ScopedInstallDir temp("restart-script");
    ASSERT_TRUE(temp.IsValid());
    const std::string dir = temp.Path().string();
    // Each name holds a quote, a substitution, a separator or a backslash that /bin/sh would act
    // on if the line left it unquoted. A file named pwned would appear only if a substitution had
    // run.
    const std::vector<std::string> names = {"plain",     "it's",       "$(touch pwned)", "`touch pwned`",
                                            "a \"b\" c", "semi;colon", "back\\slash",    "\xd3\xce\xcf\xb7"};
    RestartScript script;
    for (const std::string& name : names) {
        // The old file and its staged replacement "<name>.patched.tmp" lie side by side, and
        // AddStaged is given the destination's absolute path.
        WriteFile(dir + "/" + name, "old");
        WriteFile(dir + "/" + name + ".patched.tmp", "new " + name);
        script.AddStaged(dir + "/" + name);
    }
    // Lines starting with '#' are directives for the restarter, not shell. Only the remaining
    // lines go to /bin/sh; /bin/true is the program the text names to start.
    const std::string text = script.Text("/bin/true");
    std::string shell;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            shell += line + "\n";
        start = end + 1;
    }
    WriteFile(dir + "/commands.sh", shell);
    const std::string run = "cd '" + dir + "' && /bin/sh ./commands.sh";
    EXPECT_EQ(::RunShell(run), 0);
    for (const std::string& name : names) {
        EXPECT_EQ(ReadFile(dir + "/" + name), "new " + name) << name;
        EXPECT_FALSE(Exists(dir + "/" + name + ".patched.tmp")) << name;
    }
    EXPECT_FALSE(Exists(dir + "/pwned"));
}

// The shell lines of a command file, one per entry: what the restarter hands to /bin/sh.
std::vector<std::string> ShellLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Writes only the first count shell lines and runs them, which acts like a restarter killed after
// count lines. Errors go to /dev/null, and any result but -1 counts as a run, so a rerun whose mv
// finds no staged file still passes.
bool RunShell(const std::string& dir, const std::vector<std::string>& lines, std::size_t count)
{
    std::string shell;
    for (std::size_t i = 0; i < count; ++i)
        shell += lines[i] + "\n";
    WriteFile(dir + "/commands.sh", shell);
    const std::string run = "cd '" + dir + "' && /bin/sh ./commands.sh 2>/dev/null";
    return ::RunShell(run) != -1;
}

// Killed before, between or after the moves, the swap leaves each file old or new, never gone;
// the next run of the same file completes it, and a run after that changes nothing.
TEST(RestartScript, AnInterruptedSwapLeavesOldOrNewAndARerunCompletesIt)
{
    const std::vector<std::string> names = {"Launcher", "data/a.pak"};
    RestartScript script;
    const ScopedInstallDir temp("restart-script");
    ASSERT_TRUE(temp.IsValid());
    const std::string dir = temp.Path().string();
    for (const std::string& name : names)
        script.AddStaged(dir + "/" + name);
    const std::vector<std::string> lines = ShellLines(script.Text("/bin/true"));
    // killedAfter runs from 0 (nothing done) to lines.size() (all done), so every point between
    // two lines is tried.
    for (std::size_t killedAfter = 0; killedAfter <= lines.size(); ++killedAfter) {
        SCOPED_TRACE("killed after " + std::to_string(killedAfter) + " of " + std::to_string(lines.size()) +
                     " lines");
        for (const std::string& name : names) {
            WriteFile(dir + "/" + name, "old " + name);
            WriteFile(dir + "/" + name + ".patched.tmp", "new " + name);
        }
        ASSERT_TRUE(RunShell(dir, lines, killedAfter));
        for (const std::string& name : names) {
            ASSERT_TRUE(Exists(dir + "/" + name)) << name;
            const std::string content = ReadFile(dir + "/" + name);
            EXPECT_TRUE(content == "old " + name || content == "new " + name) << content;
            // The staged copy must exist exactly when the target is still old. A target never
            // turns new while its staged copy lingers, and a staged copy never vanishes without
            // having become the target.
            EXPECT_EQ(Exists(dir + "/" + name + ".patched.tmp"), content == "old " + name) << name;
        }
        // The first full run must complete the swap, and the second must find nothing left to
        // move.
        for (const char* run : {"the next run", "the run after it"}) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(RunShell(dir, lines, lines.size()));
            for (const std::string& name : names) {
                EXPECT_EQ(ReadFile(dir + "/" + name), "new " + name);
                EXPECT_FALSE(Exists(dir + "/" + name + ".patched.tmp")) << name;
            }
        }
    }
}

TEST(RestartScript, RefusesARestartProgramThatCouldBreakItsQuotes)
{
    // Spaces and absolute paths pass, since the program name is written between double quotes. An
    // empty name, or one holding a double quote, $(, a backquote, a backslash or a newline, is
    // refused.
    EXPECT_TRUE(RestartScript::IsSafeProgram("Swaplet"));
    EXPECT_TRUE(RestartScript::IsSafeProgram("/opt/game dir/Swaplet"));
    for (const char* bad : {"", "a\"b", "$(x)", "`x`", "a\\b", "a\nb"})
        EXPECT_FALSE(RestartScript::IsSafeProgram(bad)) << bad;
}

} // namespace

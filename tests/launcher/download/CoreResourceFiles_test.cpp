/*
 * Table-driven gtest cases fix the parsing rules of the launcher's download inputs: the key/value
 * config reader, the resource list reader, tab field splitting, mirror URL building,
 * install-relative path checking, whole-file MD5 and the MD5 pipeline. Each case struct carries a
 * name that SCOPED_TRACE attaches to any failure, so one loop covers many inputs. File-based tests
 * write their input through ScopedInstallDir and also check that an absent file makes the reader
 * return false. Expected digests come from QCryptographicHash, so the code under test is checked
 * against a separate MD5 implementation.
 */
#include <QByteArray>
#include <QCryptographicHash>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "launcher/download/Aria2Controller.h"
#include "launcher/download/CoreResourceFiles.h"
#include "launcher/download/FileMd5.h"
#include "launcher/download/Md5Pipeline.h"
#include "launcher/download/ResourcePath.h"

namespace fs = std::filesystem;

namespace {

using Table = std::map<std::string, std::string>;

// A line starting with '@' is a key line, and its key is the line without the leading '@' and the
// final character, so "@CorePath" gives "CorePat" and "@" gives "". The next line is taken as the
// value whatever it holds, even another '@' line. A key line at the end of the file gets an empty
// value, and a repeated key keeps its first value.
TEST(ReadMiniResourcePath, KeyLinesValuesAndFirstValueWins)
{
    struct Case
    {
        const char* name;
        std::string content;
        Table expected;
    };
    const Case cases[] = {
        {"key between at signs",
         "@CorePath@\nhttp://a/;http://b/;\n",
         {{"CorePath", "http://a/;http://b/;"}}},
        {"no closing character", "@CorePath\nvalue\n", {{"CorePat", "value"}}},
        {"duplicate key keeps the first", "@K@\none\n@K@\ntwo\n", {{"K", "one"}}},
        {"value holding an at sign is not a key", "@K@\n@V@\n@W@\nw\n", {{"K", "@V@"}, {"W", "w"}}},
        {"empty value line is taken", "@K@\n\n@L@\nl\n", {{"K", ""}, {"L", "l"}}},
        {"key line at the end", "@K@\nk\n@Last@", {{"K", "k"}, {"Last", ""}}},
        {"key line at the end with a line break", "@Last@\n", {{"Last", ""}}},
        {"carriage returns dropped", "@CorePath@\r\nhttp://a/;\r\n", {{"CorePath", "http://a/;"}}},
        {"other and empty lines ignored", "comment\n\n@K@\nv\nstray\n", {{"K", "v"}}},
        {"lone at sign gives the empty key", "@\nv\n", {{"", "v"}}},
        {"empty file", "", {}},
    };
    ScopedInstallDir dir;
    ASSERT_TRUE(dir.IsValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table table;
        // The path returned by Write goes straight to the reader, and every case writes the same
        // name "cfg".
        ASSERT_TRUE(ReadMiniResourcePath(dir.Write("cfg", c.content), table));
        EXPECT_EQ(table, c.expected);
    }
    Table table;
    // A missing file makes the reader return false rather than an empty table.
    EXPECT_FALSE(ReadMiniResourcePath(dir.Path() / "absent.cfg", table));
}

// The first two lines are a header and are dropped. The remaining text is split on '\n', so a
// final line break leaves a trailing empty entry: "h1\nh2\n" gives {""}, while "h1\nh2" gives
// nothing.
TEST(ReadCoreResourceList, HeaderDroppedAndTheLastLineKept)
{
    struct Case
    {
        const char* name;
        std::string content;
        std::vector<std::string> expected;
    };
    const std::string longLine(300, 'x');
    // These lengths sit on either side of the reader's limit: 259 characters are kept, while a
    // 300-character line keeps its place in the list but comes back empty.
    const std::string longest(259, 'y');
    const Case cases[] = {
        {"header only with a final line break", "h1\nh2\n", {""}},
        {"header only without one", "h1\nh2", {}},
        {"one header line", "h1\n", {}},
        {"empty file", "", {}},
        {"lines and a final line break", "h1\nh2\na\nb\n", {"a", "b", ""}},
        {"last line without a line break", "h1\nh2\na\nb", {"a", "b"}},
        {"carriage returns dropped", "h1\r\nh2\r\na\r\n", {"a", ""}},
        {"a line of 259 characters is kept", "h1\nh2\n" + longest + "\n", {longest, ""}},
        {"an overlong line counts but is emptied", "h1\nh2\n" + longLine + "\nb\n", {"", "b", ""}},
    };
    ScopedInstallDir dir;
    ASSERT_TRUE(dir.IsValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        ASSERT_TRUE(ReadCoreResourceList(dir.Write("list", c.content), lines));
        EXPECT_EQ(lines, c.expected);
    }
    std::vector<std::string> lines;
    EXPECT_FALSE(ReadCoreResourceList(dir.Path() / "absent.txt", lines));
}

// n separators always give n+1 fields, so a trailing tab adds an empty seventh field and "" gives
// one empty field.
TEST(SplitFields, EveryStretchIsAFieldEmptyOnesToo)
{
    struct Case
    {
        const char* name;
        std::string line;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"six fields", "1\t0\tx\ta.pak\td\t0", {"1", "0", "x", "a.pak", "d", "0"}},
        {"trailing tab gives seven", "1\t0\tx\ta.pak\td\t0\t", {"1", "0", "x", "a.pak", "d", "0", ""}},
        {"empty line is one empty field", "", {""}},
        {"adjacent separators", "\t\t", {"", "", ""}},
        {"no separator", "abc", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitFields(c.line, '\t'), c.expected);
    }
}

// The resource name is appended to each piece that ends in ';', so text after the last ';' is
// dropped and an empty piece yields the bare name. A list with no ';' at all is used whole: "a/"
// gives "a/x.pak" and "" gives "x.pak".
TEST(MirrorUrls, OnePerBaseEndedBySeparator)
{
    struct Case
    {
        const char* name;
        std::string baseList;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two bases", "a/;b/;", {"a/x.pak", "b/x.pak"}},
        {"text after the last separator ignored", "a/;b/", {"a/x.pak"}},
        {"no separator", "a/", {"a/x.pak"}},
        {"empty list", "", {"x.pak"}},
        {"empty piece", "a/;;", {"a/x.pak", "x.pak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CAria2Controller::MirrorUrls(c.baseList, "x.pak"), c.expected);
    }
}

// Backslashes become '/' and ".." is resolved: "Core/" plus "sub/../a.pak" gives "Core/a.pak". A
// result that is absolute, carries a drive letter or leading separator, climbs out, is empty, or
// lands on the install directory itself ("Core/" plus "..") yields nullopt.
TEST(InstallRelativePath, StaysInsideTheInstallDirectory)
{
    struct Case
    {
        const char* name;
        std::string targetDir;
        std::string resource;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "Core/", "a.pak", "Core/a.pak"},
        {"windows separators", "Data\\Core\\", "sub\\a.pak", "Data/Core/sub/a.pak"},
        {"empty target directory", "", "a.pak", "a.pak"},
        {"dot dot that stays inside", "Core/", "sub/../a.pak", "Core/a.pak"},
        {"parent", "Core/", "../../a.pak", std::nullopt},
        {"target directory climbs out", "../", "a.pak", std::nullopt},
        {"absolute name", "", "/etc/passwd", std::nullopt},
        {"absolute target directory", "/tmp/", "a.pak", std::nullopt},
        {"drive letter", "C:\\Game\\", "a.pak", std::nullopt},
        {"root separator", "\\Core\\", "a.pak", std::nullopt},
        {"nothing", "", "", std::nullopt},
        {"the install directory itself", "Core/", "..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = InstallRelativePath(c.targetDir, c.resource);
        // ASSERT rather than EXPECT, so a presence mismatch ends the test before *c.expected is
        // read from a nullopt.
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

TEST(FileMd5Hex, DigestsWholeFilesAndUnreadableOnesAsEmpty)
{
    ScopedInstallDir dir;
    ASSERT_TRUE(dir.IsValid());
    // The buffer is longer than one read and not a round size. Its bytes vary, so a skipped or
    // repeated chunk would change the digest.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string bigDigest =
        QCryptographicHash::hash(QByteArray::fromStdString(big), QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    struct Case
    {
        const char* name;
        fs::path file;
        std::string expected;
    };
    // The missing file and the directory expect the same digest as the empty file, so an
    // unreadable input hashes as no bytes.
    const Case cases[] = {
        {"empty", dir.Write("empty", ""), "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", dir.Write("abc", "abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"larger than one read", dir.Write("big", big), bigDigest},
        {"missing file", dir.Path() / "absent", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a directory", dir.Path(), "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileMd5Hex(c.file), c.expected);
    }
}

TEST(Md5Pipeline, ResultsInListOrderOnSeveralThreads)
{
    ScopedInstallDir dir;
    ASSERT_TRUE(dir.IsValid());
    std::vector<std::optional<fs::path>> files;
    std::vector<std::string> expected;
    // Every fifth entry (i = 3, 8, 13, ...) is nullopt and expects an empty digest. Sizes grow by
    // 997 bytes per index, so each file differs in length and fill character.
    for (int i = 0; i < 40; ++i) {
        if (i % 5 == 3) {
            files.emplace_back(std::nullopt);
            expected.emplace_back();
            continue;
        }
        const std::string content(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26));
        files.emplace_back(dir.Write("f" + std::to_string(i), content));
        expected.push_back(
            QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Md5)
                .toHex()
                .toStdString());
    }
    // Result(i) must return the digests in list order however the work is scheduled.
    Md5Pipeline pipeline(files, 2);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(pipeline.Result(i), expected[i]) << i;
    // An index one past the end yields an empty string.
    EXPECT_EQ(pipeline.Result(files.size()), "");
}

TEST(Md5Pipeline, StopsCleanlyWhenResultsAreNotTaken)
{
    ScopedInstallDir dir;
    ASSERT_TRUE(dir.IsValid());
    std::vector<std::optional<fs::path>> files;
    for (int i = 0; i < 20; ++i)
        files.emplace_back(dir.Write("f" + std::to_string(i), std::string(100000, 'z')));
    // Only one result is read, and the test passes if destroying the pipeline with the other 19
    // unread returns. The value 32 is the length of an MD5 hex digest.
    Md5Pipeline pipeline(files, 2);
    EXPECT_EQ(pipeline.Result(1).size(), 32u);
}

} // namespace

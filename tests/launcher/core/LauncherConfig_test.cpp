/*
 * Tests LauncherConfig, which reads Launcher.ini from the current directory, and the update-server
 * helpers LoadUpdateServerList and StoreUpdateServerChoice. Each case gets a fresh directory made
 * current in SetUp; Put writes the file's exact bytes and Content reads them back. The cases cover
 * defaults when the file is absent, which section each key is read from, atoi-style numbers, GBK
 * conversion, how a stored one-based index maps to a list position, the cap on the server count,
 * writing a choice and failing on a full disk, and the wording of read problems.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ScopedFileSizeLimit.h"
#include "ScopedInstallDir.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/core/SaveFailure.h"
#include "launcher/core/UpdateServerChoice.h"

namespace {

namespace fs = std::filesystem;

// Runs each case in a fresh current directory, as the launcher reads "./Launcher.ini".
class LauncherConfigTest : public ::testing::Test
{
protected:
    // ASSERT stops the case if the directory cannot be made current, because every later step uses
    // relative paths.
    void SetUp() override { ASSERT_TRUE(m_dir.MakeCurrent()); }
    void Put(const std::string& bytes) const { m_dir.Write("Launcher.ini", bytes); }
    std::string Content() const { return m_dir.Read("Launcher.ini"); }

    ScopedInstallDir m_dir{"config"};
};

TEST_F(LauncherConfigTest, WithoutTheFileEverythingHasItsDefault)
{
    const LauncherConfig config;
    EXPECT_EQ(config.FileName(), "./Launcher.ini");
    EXPECT_EQ(config.UpdateServerIP().rfind("http://", 0), 0u) << config.UpdateServerIP();
    EXPECT_EQ(config.UpdateServerIP().find('/', 7), std::string::npos) << "a host, no path";
    EXPECT_EQ(config.UpdateServerPort(), 60001);
    EXPECT_EQ(config.Version(), "1.0.0");
    EXPECT_TRUE(config.AdUrl().ends_with("/old/login.html")) << config.AdUrl();
    EXPECT_TRUE(config.RegistUrl().ends_with("/api/kmzb/reg")) << config.RegistUrl();
    // With no file the count is 0, so the list below has no names and selected is -1, meaning no
    // entry is chosen.
    EXPECT_EQ(config.PatchServerCount(), 0);
    EXPECT_EQ(config.UpdateServerIndex(), 0);
    EXPECT_EQ(config.GameClient(), "");
    const UpdateServerList list = LoadUpdateServerList(config);
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.selected, -1);
    EXPECT_FALSE(fs::exists("Launcher.ini")) << "reading never creates the file";
}

TEST_F(LauncherConfigTest, EveryKeyIsReadFromItsSection)
{
    // PatchServerCount and UPDATESERVER_INDEX appear twice, in different sections, so the cases
    // pin which section wins: Launcher for the count (2, not 9) and SERVERDEFAULT for the index
    // (2, not 1).
    Put("[Patcher]\r\n"
        "UpdateServerIP=10.0.0.7\r\n"
        "UpdateServerPort=7000\r\n"
        "Version=2.3.4\r\n"
        "AdUrl=http://127.0.0.1/ad\r\n"
        "RegistUrl=http://127.0.0.1/reg\r\n"
        "PatchServerCount=9\r\n"
        "[Launcher]\r\n"
        "PatchServerCount=2\r\n"
        "ServerName_1=one\r\n"
        "ServerName_2=two\r\n"
        "HelpURL=help\r\n"
        "GameClient=.\\Bin\\Bin\\Release\\Corvale.exe\r\n"
        "GameConfig=config\r\n"
        "GameResources=res\r\n"
        "UPDATESERVER_INDEX=1\r\n"
        "[SERVERDEFAULT]\r\n"
        "UPDATESERVER_INDEX=2\r\n");
    const LauncherConfig config;
    // Each reader returns a string, so numeric getters go through to_string and all rows compare
    // the same way.
    const struct
    {
        const char* key;
        std::function<std::string()> read;
        std::string expected;
    } cases[] = {
        {"UpdateServerIP", [&] { return config.UpdateServerIP(); }, "10.0.0.7"},
        {"UpdateServerPort", [&] { return std::to_string(config.UpdateServerPort()); }, "7000"},
        {"Version", [&] { return config.Version(); }, "2.3.4"},
        {"AdUrl", [&] { return config.AdUrl(); }, "http://127.0.0.1/ad"},
        {"RegistUrl", [&] { return config.RegistUrl(); }, "http://127.0.0.1/reg"},
        {"PatchServerCount (Launcher, not Patcher)",
         [&] { return std::to_string(config.PatchServerCount()); }, "2"},
        {"ServerName_2", [&] { return config.ServerName(2); }, "two"},
        {"ServerName_3 missing", [&] { return config.ServerName(3); }, ""},
        {"GameClient", [&] { return config.GameClient(); }, ".\\Bin\\Bin\\Release\\Corvale.exe"},
        {"UPDATESERVER_INDEX (SERVERDEFAULT, not Launcher)",
         [&] { return std::to_string(config.UpdateServerIndex()); }, "2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(), c.expected) << c.key;
}

TEST_F(LauncherConfigTest, RelativeAndAbsoluteNamesDesignateTheSameFile)
{
    Put("[Launcher]\r\nGameClient=game\r\n");
    // AbsoluteFileName gives a path that LauncherConfig accepts as its file name; both objects
    // must reach the same bytes.
    const LauncherConfig absolute(LauncherConfig::AbsoluteFileName());
    EXPECT_TRUE(fs::path(absolute.FileName()).is_absolute());
    EXPECT_EQ(absolute.GameClient(), "game");
    EXPECT_EQ(LauncherConfig().GameClient(), "game");
}

TEST_F(LauncherConfigTest, NumbersReadAsAtoiDoes)
{
    const struct
    {
        const char* text;
        int expected;
    } cases[] = {{"abc", 0}, {"12abc", 12}, {" 7", 7}, {"-3", -3}, {"", 0}, {"0x10", 0}};
    // The config is built once, before the file is rewritten in each pass, so these expectations
    // only hold if every getter reads the file at call time.
    const LauncherConfig config;
    for (const auto& c : cases) {
        Put(std::string("[Patcher]\nUpdateServerPort=") + c.text +
            "\n[Launcher]\nPatchServerCount=" + c.text + "\n");
        EXPECT_EQ(config.UpdateServerPort(), c.expected) << c.text;
        EXPECT_EQ(config.PatchServerCount(), c.expected) << c.text;
    }
}

TEST_F(LauncherConfigTest, VersionIsConvertedFromGbk)
{
    // The value is GBK bytes; VersionText must return the converted Unicode text, not the raw
    // bytes.
    Put("[Patcher]\nVersion=\xB2\xE2\xCA\xD4 1.0\n"); // 测试
    EXPECT_EQ(LauncherConfig().VersionText(), QStringLiteral("测试 1.0"));
}

// The stored index is one-based and selected is a zero-based position in names: index 2 selects
// position 1, while 0, -1 or an index above the count select nothing (-1).
TEST_F(LauncherConfigTest, ShowingTheStoredChoice)
{
    const struct
    {
        const char* name;
        std::string launcherSection;
        const char* index;
        std::vector<std::string> names;
        int selected;
    } cases[] = {
        {"index selects its entry",
         "PatchServerCount=2\nServerName_1=a\nServerName_2=b\n",
         "2",
         {"a", "b"},
         1},
        {"index 0", "PatchServerCount=2\nServerName_1=a\nServerName_2=b\n", "0", {"a", "b"}, -1},
        {"index -1", "PatchServerCount=2\nServerName_1=a\nServerName_2=b\n", "-1", {"a", "b"}, -1},
        {"index above the count",
         "PatchServerCount=2\nServerName_1=a\nServerName_2=b\n",
         "3",
         {"a", "b"},
         -1},
        {"missing names listed empty", "PatchServerCount=3\nServerName_1=a\n", "3", {"a", "", ""}, 2},
        {"names beyond the count ignored",
         "PatchServerCount=1\nServerName_1=a\nServerName_2=b\n",
         "2",
         {"a"},
         -1},
        {"negative count", "PatchServerCount=-4\nServerName_1=a\n", "1", {}, -1},
    };
    // As above, one config object sees each rewrite of the file.
    const LauncherConfig config;
    for (const auto& c : cases) {
        Put("[Launcher]\n" + c.launcherSection + "[SERVERDEFAULT]\nUPDATESERVER_INDEX=" + c.index + "\n");
        const UpdateServerList list = LoadUpdateServerList(config);
        EXPECT_EQ(list.names, c.names) << c.name;
        EXPECT_EQ(list.selected, c.selected) << c.name;
    }
}

TEST_F(LauncherConfigTest, AHugeCountIsCapped)
{
    // A count of two billion is clamped to kMaxUpdateServers entries instead of being used as
    // given; the first name is still read from ServerName_1.
    Put("[Launcher]\nPatchServerCount=2000000000\nServerName_1=a\n");
    const UpdateServerList list = LoadUpdateServerList(LauncherConfig());
    EXPECT_EQ(list.names.size(), static_cast<size_t>(kMaxUpdateServers));
    EXPECT_EQ(list.names.front(), "a");
}

TEST_F(LauncherConfigTest, StoringAChoiceWritesTheFirstMatchingPositionOnly)
{
    const std::string gbkName = "\xB5\xE7\xD0\xC5"; // 电信
    // The file starts with a comment line and uses CRLF. The checks below show that a store keeps
    // these bytes and appends a [SERVERDEFAULT] section in the same line style.
    const std::string file = "; servers\r\n"
                             "[Launcher]\r\n"
                             "PatchServerCount=3\r\n"
                             "ServerName_1=" +
                             gbkName +
                             "\r\n"
                             "ServerName_2=twin\r\n"
                             "ServerName_3=twin\r\n";
    const LauncherConfig config;

    Put(file);
    // Value() is the one-based position that was written; with two equal names the lower position
    // wins.
    EXPECT_EQ(StoreUpdateServerChoice(config, "twin").Value(), 2) << "the lower of two equal names";
    EXPECT_EQ(Content(), file + "[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=2\r\n");

    EXPECT_EQ(StoreUpdateServerChoice(config, gbkName).Value(), 1);
    EXPECT_EQ(Content(), file + "[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=1\r\n");
    // Storing position 1 and loading again gives selected 0, the same entry as a zero-based
    // position.
    EXPECT_EQ(LoadUpdateServerList(config).selected, 0);

    const std::string before = Content();
    // Value() 0 means no name matched; the check on Content below shows that nothing is written in
    // that case.
    EXPECT_EQ(StoreUpdateServerChoice(config, "TWIN").Value(), 0) << "names compare byte for byte";
    EXPECT_EQ(StoreUpdateServerChoice(config, "nowhere").Value(), 0);
    EXPECT_EQ(Content(), before) << "no match writes nothing";

    // On a full disk the choice is not stored and the error names the file; the file stays whole.
    platform::Result<int> stored = 0;
    {
        // The size limit holds only inside this block, so the save fails with EFBIG and the checks
        // after the block run without the limit.
        const ScopedFileSizeLimit full(0);
        stored = StoreUpdateServerChoice(config, "twin");
    }
    ASSERT_FALSE(stored);
    // The error text is built from the absolute path and the errno value, so the message names the
    // file in full.
    EXPECT_EQ(stored.Message(), SaveFailureText(fs::absolute("Launcher.ini"), EFBIG));
    EXPECT_NE(stored.Message().find("磁盘空间不足"), std::string::npos);
    // A failed save leaves the previous contents as they were.
    EXPECT_EQ(Content(), before);
}

TEST_F(LauncherConfigTest, ReadProblemSaysWhetherTheFileIsThereAndReadable)
{
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        // A row with an empty problem text expects ReadProblem to return nothing.
        const char* problem; // the start of the text; empty: no problem
    } rows[] = {
        {"present", [&] { Put("[Patcher]\r\n"); }, ""},
        {"present and empty", [&] { Put(""); }, ""},
        {"missing", [] {}, "找不到配置文件Launcher.ini"},
        {"a folder in its place", [] { fs::create_directory("Launcher.ini"); },
         "无法读取配置文件Launcher.ini"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all clears whatever the previous row left behind, file or directory, so each row
        // starts with no Launcher.ini.
        fs::remove_all("Launcher.ini");
        row.prepare();
        const QString problem = LauncherConfig().ReadProblem();
        if (*row.problem == '\0') {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.startsWith(QString::fromUtf8(row.problem))) << problem.toStdString();
        }
    }
}

} // namespace

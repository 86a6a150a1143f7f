/*
 * Tests UpdateServerChoice against Launcher.ini in the current install directory. Fill reads
 * PatchServerCount and the ServerName_n keys from [Launcher] and turns the 1-based
 * UPDATESERVER_INDEX in [SERVERDEFAULT] into a 0-based selection. Save finds the shown name among
 * the listed servers and writes its position back into the same key. Each case starts from the
 * file it writes, or from none.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallDirectory.h"
#include "launcher/game/UpdateServerChoice.h"
#include "platform/PrivateProfile.h"

namespace {

using UpdateServerChoiceTest = InstallDirectory;

struct FillCase
{
    const char* name;
    const char* ini; // nullptr: no Launcher.ini
    std::vector<std::string> names;
    // -1 means no server is selected; noServer must be true exactly in that case.
    int selected;
};

// Only an index from 1 to the count is used (2 becomes selected 1); 0, -1 and values above the
// count give -1. A count with no name listed gives an empty string for that slot, "1x" is read as
// 1, and a huge count yields 256 entries.
TEST_F(UpdateServerChoiceTest, FillListsNamesAndStoredChoice)
{
    const char* const two = "[Launcher]\nPatchServerCount=2\nServerName_1=\xB5\xE7\xD0\xC5\nServerName_2=B\n";
    const FillCase cases[] = {
        {"no file", nullptr, {}, -1},
        {"stored choice", "[Launcher]\nPatchServerCount=2\nServerName_1=\xB5\xE7\xD0\xC5\nServerName_2=B\n"
                          "[SERVERDEFAULT]\nUPDATESERVER_INDEX=2\n", {"\xB5\xE7\xD0\xC5", "B"}, 1},
        {"no index", two, {"\xB5\xE7\xD0\xC5", "B"}, -1},
        {"index 0", "[Launcher]\nPatchServerCount=1\nServerName_1=A\n[SERVERDEFAULT]\nUPDATESERVER_INDEX=0\n", {"A"}, -1},
        {"index -1", "[Launcher]\nPatchServerCount=1\nServerName_1=A\n[SERVERDEFAULT]\nUPDATESERVER_INDEX=-1\n", {"A"}, -1},
        {"index above count", "[Launcher]\nPatchServerCount=1\nServerName_1=A\n[SERVERDEFAULT]\nUPDATESERVER_INDEX=2\n",
         {"A"}, -1},
        {"missing names listed empty", "[Launcher]\nPatchServerCount=3\nServerName_1=A\n[SERVERDEFAULT]\nUPDATESERVER_INDEX=3\n",
         {"A", "", ""}, 2},
        {"count with trailing text", "[Launcher]\nPatchServerCount=1x\nServerName_1=A\n", {"A"}, -1},
        {"keys in the wrong section", "[Patcher]\nPatchServerCount=2\nServerName_1=A\n", {}, -1},
        {"corrupt huge count is capped", "[Launcher]\nPatchServerCount=2000000000\n", std::vector<std::string>(256), -1},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Launcher.ini is found relative to the current directory, which SetUp made the install
        // directory.
        std::filesystem::remove(LauncherIni());
        if (c.ini)
            Put(LauncherIni(), c.ini);
        const UpdateServerChoice::List list = UpdateServerChoice::Fill();
        EXPECT_EQ(list.names, c.names);
        EXPECT_EQ(list.selected, c.selected);
        EXPECT_EQ(list.noServer, c.selected < 0);
    }
}

struct SaveCase
{
    const char* name;
    std::string ini;
    std::string shown;
    UpdateServerChoice::SaveResult result;
    std::string storedIndex; // "?" when the key must stay absent
};

// Save stores the 1-based position of the first exact, case-sensitive match. An empty name returns
// NoChoice, and any failed lookup writes nothing. The count is read from the file at save time, so
// ServerName_2 beyond a count of 1 is not found.
TEST_F(UpdateServerChoiceTest, SaveStoresFirstMatchingPosition)
{
    using R = UpdateServerChoice::SaveResult;
    const std::string servers = "[Launcher]\nPatchServerCount=3\nServerName_1=A\nServerName_2=\xB5\xE7\xD0\xC5\nServerName_3=A\n";
    const SaveCase cases[] = {
        {"match", servers, "\xB5\xE7\xD0\xC5", R::Saved, "2"},
        {"duplicate names: lower position", servers, "A", R::Saved, "1"},
        {"empty name: no choice", servers, "", R::NoChoice, "?"},
        {"unknown name: nothing written", servers, "Z", R::NotFound, "?"},
        {"count lowered since the list was filled", "[Launcher]\nPatchServerCount=1\nServerName_1=A\nServerName_2=B\n", "B",
         R::NotFound, "?"},
        {"comparison is exact", servers, "a", R::NotFound, "?"},
        {"no file", "", "A", R::NotFound, "?"},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(LauncherIni());
        if (!c.ini.empty())
            Put(LauncherIni(), c.ini);
        EXPECT_EQ(UpdateServerChoice::Save(c.shown), c.result);
        // The "?" default makes a missing key visible as "?".
        EXPECT_EQ(platform::GetPrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "?", "./Launcher.ini"),
                  c.storedIndex);
    }
}

// Only the value of the existing index line changes; other sections, the CRLF endings and the
// trailing comment stay byte for byte.
TEST_F(UpdateServerChoiceTest, SaveReplacesOnlyTheIndex)
{
    const std::string before = "[Patcher]\r\nVersion=2.0\r\n[Launcher]\r\nPatchServerCount=2\r\nServerName_1=A\r\n"
                               "ServerName_2=B\r\n[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=1\r\n; end\r\n";
    Put(LauncherIni(), before);
    ASSERT_EQ(UpdateServerChoice::Save("B"), UpdateServerChoice::SaveResult::Saved);
    std::string expected = before;
    // 20 is the length of "UPDATESERVER_INDEX=1", so the whole line is swapped for the new one.
    expected.replace(expected.find("UPDATESERVER_INDEX=1"), 20, "UPDATESERVER_INDEX=2");
    EXPECT_EQ(Content(LauncherIni()), expected);
}

} // namespace

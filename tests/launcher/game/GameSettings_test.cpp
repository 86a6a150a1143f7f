/*
 * Tests how GameSettings builds the quality, resolution, sound and screen-mode choice lists from
 * UserSetting.cfg and System.cfg, and how WriteGameSettings stores a choice back into the
 * [Variable] section. The helpers at the top turn a preset number into the twelve graphics keys
 * and render them as an INI section, so each case can write either file or leave it out. Every
 * list puts the current value first and reports selected as 0. The write tests then read the file
 * back through platform::GetPrivateProfileString, or compare its bytes, to check what changed and
 * what stayed.
 */
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallDirectory.h"
#include "ScopedFileSizeLimit.h"
#include "launcher/game/GameSettings.h"
#include "platform/PrivateProfile.h"

namespace {

// Column i of each kPresets string is the value of kKeys[i] under that preset, so the strings and
// this array must stay the same length and order; e.g. medium "122101000001" gives
// graph_lightmap_quality=1 and graph_animation_level=2.
const char* const kKeys[] = {"graph_lightmap_quality",      "graph_animation_level",
                             "graph_texture_filtering",     "graph_shadow_quality",
                             "graph_reflection_refraction", "graph_weather",
                             "graph_walk_effect",           "graph_bloom",
                             "graph_flood_lighting",        "graph_HDR",
                             "graph_normal_specular",       "graph_cover_Xray"};
// Lowest, medium, high, highest.
const char* const kPresets[4] = {"000000000000", "122101000001", "222201101011", "222311101011"};

using Keys = std::map<std::string, std::string>;

// p must be 0 to 3 (lowest to highest); each of the twelve keys gets the single character at its
// column.
Keys Preset(int p)
{
    Keys keys;
    for (int i = 0; i < 12; ++i)
        keys[kKeys[i]] = std::string(1, kPresets[p][i]);
    return keys;
}

// Takes the map by value, so the caller's preset is untouched; an empty value removes that key
// instead of writing an empty one.
Keys With(Keys keys, const Keys& changes)
{
    for (const auto& [k, v] : changes) {
        if (v.empty())
            keys.erase(k);
        else
            keys[k] = v;
    }
    return keys;
}

// std::map iterates keys alphabetically, so the written order is sorted and not kKeys order; lines
// end in CRLF.
std::string Section(const Keys& keys)
{
    std::string text = "[Variable]\r\n";
    for (const auto& [k, v] : keys)
        text += k + "=" + v + "\r\n";
    return text;
}

// Copies the entries into a QStringList so EXPECT_EQ can compare whole lists and print them
// through PrintTo on failure.
QStringList Entries(const ChoiceList& list)
{
    QStringList out;
    for (const QString& e : list.entries)
        out << e;
    return out;
}

// kLow to kTop name presets 0 to 3 in order; kCustom stands for any set of values that matches no
// preset.
const QString kLow = QStringLiteral("最低画质");
const QString kMid = QStringLiteral("中等画质");
const QString kHigh = QStringLiteral("较高画质");
const QString kTop = QStringLiteral("最高画质");
const QString kCustom = QStringLiteral("自定义画质");

using GameSettingsTest = InstallDirectory;

struct QualityCase
{
    const char* name;
    // nullopt means the file is not written at all for that case.
    std::optional<Keys> user;
    std::optional<Keys> system;
    QStringList expected;
};

// The quality components are taken from one file only: from the user file when it holds a usable
// graph_lightmap_quality, otherwise all from System.cfg. For example, user preset 0 without
// lightmap and system preset 2 gives kHigh first, because every component then comes from the
// system file. A match puts that preset first and the others follow in order; no match puts
// kCustom before all four.
TEST_F(GameSettingsTest, QualityListReadsAllComponentsFromOneFile)
{
    // The "00" case shows values compare as text: "00" is not the "0" of preset 0, so the list
    // starts with kCustom.
    const QualityCase cases[] = {
        {"no files: custom first", std::nullopt, std::nullopt, {kCustom, kLow, kMid, kHigh, kTop}},
        {"user file holds medium", Preset(1), std::nullopt, {kMid, kLow, kHigh, kTop}},
        {"user file holds highest, defaults differ", Preset(3), Preset(0), {kTop, kLow, kMid, kHigh}},
        {"only lightmap in user file: no fallback per key",
         Keys{{"graph_lightmap_quality", "2"}},
         Preset(3),
         {kCustom, kLow, kMid, kHigh, kTop}},
        {"no lightmap in user file: every component from defaults",
         With(Preset(0), {{"graph_lightmap_quality", ""}}),
         Preset(2),
         {kHigh, kLow, kMid, kTop}},
        {"cover_Xray is not compared",
         With(Preset(2), {{"graph_cover_Xray", "0"}}),
         std::nullopt,
         {kHigh, kLow, kMid, kTop}},
        {"one component off: custom",
         With(Preset(2), {{"graph_bloom", "1"}}),
         std::nullopt,
         {kCustom, kLow, kMid, kHigh, kTop}},
        {"values compare as whole texts",
         With(Preset(0), {{"graph_weather", "00"}}),
         std::nullopt,
         {kCustom, kLow, kMid, kHigh, kTop}},
        {"lightmap -1 in user file counts as missing",
         With(Preset(1), {{"graph_lightmap_quality", "-1"}}),
         Preset(1),
         {kMid, kLow, kHigh, kTop}},
    };
    // Both files are removed at the start of each case so that a file written for an earlier case
    // cannot change the outcome of a later one.
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(UserSetting());
        std::filesystem::remove(System());
        if (c.user)
            Put(UserSetting(), Section(*c.user));
        if (c.system)
            Put(System(), Section(*c.system));
        // A new GameSettings is made per case, after the files are in place.
        const ChoiceList list = GameSettings(m_dir).QualityList();
        EXPECT_EQ(Entries(list), c.expected);
        EXPECT_EQ(list.selected, 0);
    }
}

struct ListCase
{
    const char* name;
    // nullptr leaves the file absent; the key name graph_resoution is spelled as the code reads
    // and writes it.
    const char* user;   // file content, nullptr: no file
    const char* system; // file content, nullptr: no file
    QStringList resolution;
    QStringList sound;
    QStringList screen;
};

// Unlike quality, each of these keys falls back on its own: the user value, then System.cfg, then
// a built-in default. The resolution list is the current value followed by the two built-in
// resolutions, skipping whichever one equals it (user 1280 gives {r1280, r1024}), and "-1" is the
// current value when neither file has the key. DisableAllSound=0 puts the on text first and
// graph_full_screen=1 puts full screen first; other values such as 2 or "yes" give the same lists
// as no value at all. The last case shows the resolution bytes are read as GBK, not UTF-8.
TEST_F(GameSettingsTest, OtherListsFallBackPerKey)
{
    const QString r1024 = QStringLiteral("1024 x 768 @ 32-bit");
    const QString r1280 = QStringLiteral("1280 x 1024 @ 32-bit");
    const QString on = QStringLiteral("开启"), off = QStringLiteral("关闭");
    const QString full = QStringLiteral("全屏"), window = QStringLiteral("窗口");
    const ListCase cases[] = {
        {"no files", nullptr, nullptr, {"-1", r1024, r1280}, {off, on}, {window, full}},
        {"user values",
         "[Variable]\ngraph_resoution=1280 x 1024 @ 32-bit\nDisableAllSound=0\ngraph_full_screen=1\n",
         nullptr,
         {r1280, r1024},
         {on, off},
         {full, window}},
        {"defaults per key",
         "[Variable]\nDisableAllSound=1\n",
         "[Variable]\ngraph_resoution=800 x 600 @ 16-bit\nDisableAllSound=0\ngraph_full_screen=1\n",
         {"800 x 600 @ 16-bit", r1024, r1280},
         {off, on},
         {full, window}},
        {"odd values",
         "[Variable]\nDisableAllSound=2\ngraph_full_screen=yes\ngraph_resoution=1024 x 768 @ 32-bit\n",
         nullptr,
         {r1024, r1280},
         {off, on},
         {window, full}},
        {"GBK resolution text",
         "[Variable]\ngraph_resoution=\xD7\xD4\xB6\xA8\xD2\xE5\n",
         nullptr,
         {QStringLiteral("自定义"), r1024, r1280},
         {off, on},
         {window, full}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(UserSetting());
        std::filesystem::remove(System());
        if (c.user)
            Put(UserSetting(), c.user);
        if (c.system)
            Put(System(), c.system);
        // One object serves all three lists; SoundList and ScreenModeList are called again for the
        // selected checks and must give the same result.
        GameSettings settings(m_dir);
        const ChoiceList resolution = settings.ResolutionList();
        EXPECT_EQ(Entries(resolution), c.resolution);
        EXPECT_EQ(Entries(settings.SoundList()), c.sound);
        EXPECT_EQ(Entries(settings.ScreenModeList()), c.screen);
        EXPECT_EQ(resolution.selected, 0);
        EXPECT_EQ(settings.SoundList().selected, 0);
        EXPECT_EQ(settings.ScreenModeList().selected, 0);
    }
}

TEST_F(GameSettingsTest, PresetWritesTwelveKeysAndKeepsEverythingElse)
{
    // The file holds a comment line, a second section with a key of the same name, a non-ASCII
    // byte and an unknown key, so the test can show each one survives the write.
    const std::string before = "; player's file\r\n"
                               "[Other]\r\ngraph_bloom=7\r\n"
                               "[Variable]\r\nRegistUrl=\xD6\xD0\r\ngraph_bloom=1\r\ngraph_walk_effect=0\r\n"
                               "graph_resoution=1024 x 768 @ 32-bit\r\nCustomKey=keep me\r\n";
    Put(UserSetting(), before);
    GameSettings settings(m_dir);
    settings.ResolutionList();
    // kTop writes preset 3; the on text stores DisableAllSound=0 and the full-screen text stores
    // graph_full_screen=1.
    ASSERT_TRUE(settings.WriteGameSettings(kTop, QStringLiteral("1280 x 1024 @ 32-bit"),
                                           QStringLiteral("开启"), QStringLiteral("全屏")));

    const std::string file = UserSetting().string();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(platform::GetPrivateProfileString("Variable", kKeys[i], "?", file),
                  std::string(1, kPresets[3][i]))
            << kKeys[i];
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "graph_resoution", "?", file),
              "1280 x 1024 @ 32-bit");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "DisableAllSound", "?", file), "0");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "graph_full_screen", "?", file), "1");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "RegistUrl", "?", file), "\xD6\xD0");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "CustomKey", "?", file), "keep me");
    // Only [Variable] is rewritten: graph_bloom in [Other] stays 7 although the [Variable] one
    // changed to preset 3's value.
    EXPECT_EQ(platform::GetPrivateProfileString("Other", "graph_bloom", "?", file), "7");
    // rfind with position 0 checks for a prefix: every byte up to and including the RegistUrl
    // line, CRLF endings and the leading comment included, must be unchanged.
    EXPECT_EQ(
        Content(UserSetting())
            .rfind("; player's file\r\n[Other]\r\ngraph_bloom=7\r\n[Variable]\r\nRegistUrl=\xD6\xD0\r\n", 0),
        0u);
}

// With kCustom none of the twelve graphics keys is written, so graph_bloom and graph_HDR keep
// their values; the three other keys are added after the existing lines in resolution, sound,
// screen order.
TEST_F(GameSettingsTest, CustomQualityWritesOnlyTheOtherThreeKeys)
{
    const std::string before = "[Variable]\r\ngraph_bloom=1\r\ngraph_HDR=1\r\n";
    Put(UserSetting(), before);
    GameSettings settings(m_dir);
    // entries[0] is the current value, "-1" here, and it is written back as it stands.
    const ChoiceList resolution = settings.ResolutionList(); // "-1": in neither file
    ASSERT_TRUE(settings.WriteGameSettings(kCustom, resolution.entries[0], QStringLiteral("关闭"),
                                           QStringLiteral("窗口")));
    EXPECT_EQ(Content(UserSetting()),
              before + "graph_resoution=-1\r\nDisableAllSound=1\r\ngraph_full_screen=0\r\n");
}

// A resolution read from the file must be written back as the same bytes and not pass through a
// text conversion.
TEST_F(GameSettingsTest, ResolutionReadIsWrittenBackByteForByte)
{
    // 0x80 alone is no GBK text; a re-encoding would change it.
    Put(UserSetting(), "[Variable]\ngraph_resoution=odd\x80text\n");
    GameSettings settings(m_dir);
    const ChoiceList resolution = settings.ResolutionList();
    // An empty quality text is given; the test checks only the resolution.
    ASSERT_TRUE(settings.WriteGameSettings(QString(), resolution.entries[0], QStringLiteral("开启"),
                                           QStringLiteral("全屏")));
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "graph_resoution", "?", UserSetting().string()),
              "odd\x80text");
}

// A write that fails names the file and says why; the settings already there stay whole.
TEST_F(GameSettingsTest, WriteFailuresSayWhichFileAndWhy)
{
    const std::string before = "[Variable]\r\ngraph_bloom=1\r\n";
    const struct
    {
        const char* name;
        std::function<void()> prepare;
        bool diskFull;
        const char* reason;
    } rows[] = {
        {"the game's folder is missing", [&] { std::filesystem::remove_all(m_dir / "Bin"); }, false,
         "文件夹不存在"},
        {"the disk is full", [&] { Put(UserSetting(), before); }, true, "磁盘空间不足"},
    };
    // Each row starts from a fresh settings folder; prepare then either deletes the whole tree or
    // puts the existing file in place.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(m_dir / "Bin");
        std::filesystem::create_directories(UserSetting().parent_path());
        row.prepare();
        GameSettings settings(m_dir);
        // The size limit of 0 is set only around the write and reset straight after, so the checks
        // below can still read files.
        std::optional<ScopedFileSizeLimit> full;
        if (row.diskFull)
            full.emplace(0);
        const platform::Status written = settings.WriteGameSettings(
            kLow, QStringLiteral("-1"), QStringLiteral("开启"), QStringLiteral("全屏"));
        full.reset();
        // A Status converts to false on failure; its message must start with the fixed prefix and
        // the file path, and must contain the row's reason.
        ASSERT_FALSE(written);
        const QString text = QString::fromStdString(written.Message());
        EXPECT_TRUE(text.startsWith(QStringLiteral("无法保存设置到 ") +
                                    QString::fromStdString(UserSetting().string())))
            << written.Message();
        EXPECT_TRUE(text.contains(QString::fromUtf8(row.reason))) << written.Message();
        // Only the disk-full row has a file here; it must keep its earlier bytes exactly.
        if (std::filesystem::is_regular_file(UserSetting())) {
            EXPECT_EQ(Content(UserSetting()), before) << "the file on disk is untouched";
        }
        // No entry whose name contains ".tmp" may be left in the folder after the failed write.
        if (std::filesystem::is_directory(UserSetting().parent_path())) {
            for (const auto& entry : std::filesystem::directory_iterator(UserSetting().parent_path()))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                    << "left behind: " << entry.path();
        }
    }
}

} // namespace

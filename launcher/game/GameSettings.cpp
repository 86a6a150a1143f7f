/*
 * Reads and writes the game's graphics, sound and screen settings in the "Variable" section of
 * profile files under Bin/Bin/Release in the install directory. Each value is read from the
 * per-user file, and from the system file when absent there, with "-1" standing for absent. The
 * list builders put the stored value first and selected, followed by the other choices.
 * WriteGameSettings writes only to the per-user file. ResolutionList must run before
 * WriteGameSettings, since the write reuses the bytes it read.
 */
#include "launcher/game/GameSettings.h"

#include <array>
#include <cerrno>

#include "launcher/core/SaveFailure.h"
#include "platform/AnsiText.h"
#include "platform/PrivateProfile.h"

namespace {

constexpr const char* kSection = "Variable";
constexpr const char* kMissing = "-1";

constexpr const char* kResolutionKey = "graph_resoution";
constexpr const char* kSoundKey = "DisableAllSound";
constexpr const char* kFullScreenKey = "graph_full_screen";

constexpr size_t kPresetKeyCount = 12;
// Only the first 11 preset keys take part in matching a preset.
constexpr size_t kRecognisedKeyCount = 11; // graph_cover_Xray is written, never compared

constexpr std::array<const char*, kPresetKeyCount> kPresetKeys = {
    "graph_lightmap_quality",      "graph_animation_level",
    "graph_texture_filtering",     "graph_shadow_quality",
    "graph_reflection_refraction", "graph_weather",
    "graph_walk_effect",           "graph_bloom",
    "graph_flood_lighting",        "graph_HDR",
    "graph_normal_specular",       "graph_cover_Xray",
};

// Rows: lowest, medium, high, highest; columns in the order of kPresetKeys.
constexpr std::array<std::array<const char*, kPresetKeyCount>, 4> kPresetValues = {{
    {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"},
    {"1", "2", "2", "1", "0", "1", "0", "0", "0", "0", "0", "1"},
    {"2", "2", "2", "2", "0", "1", "1", "0", "1", "0", "1", "1"},
    {"2", "2", "2", "3", "1", "1", "1", "0", "1", "0", "1", "1"},
}};

const QString kResolutions[] = {QStringLiteral("1024 x 768 @ 32-bit"),
                                QStringLiteral("1280 x 1024 @ 32-bit")};

} // namespace

const QString GameSettings::kCustomQuality = QStringLiteral("自定义画质");
const QString GameSettings::kSoundOn = QStringLiteral("开启");
const QString GameSettings::kSoundOff = QStringLiteral("关闭");
const QString GameSettings::kFullScreen = QStringLiteral("全屏");
const QString GameSettings::kWindowed = QStringLiteral("窗口");

const std::vector<QString>& GameSettings::QualityNames()
{
    static const std::vector<QString> names = {QStringLiteral("最低画质"), QStringLiteral("中等画质"),
                                               QStringLiteral("较高画质"), QStringLiteral("最高画质")};
    return names;
}

GameSettings::GameSettings(std::filesystem::path installDirectory)
    : m_installDirectory(std::move(installDirectory))
{
}

std::filesystem::path GameSettings::UserSettingFile() const
{
    return m_installDirectory / "Bin" / "Bin" / "Release" / "UserSetting.cfg";
}

std::filesystem::path GameSettings::SystemFile() const
{
    return m_installDirectory / "Bin" / "Bin" / "Release" / "System.cfg";
}

std::string GameSettings::ReadUser(const char* key) const
{
    return platform::GetPrivateProfileString(kSection, key, kMissing, UserSettingFile().string());
}

std::string GameSettings::ReadWithFallback(const char* key) const
{
    // A literal "-1" in the per-user file also falls through to the system file, since it equals
    // the missing marker.
    std::string value = ReadUser(key);
    if (value == kMissing)
        value = platform::GetPrivateProfileString(kSection, key, kMissing, SystemFile().string());
    return value;
}

ChoiceList GameSettings::QualityList() const
{
    // One file supplies every component, so a half-written per-user file never mixes with the
    // defaults: the lightmap key alone decides which.
    const std::string source =
        (ReadUser(kPresetKeys[0]) == kMissing ? SystemFile() : UserSettingFile()).string();
    std::array<std::string, kRecognisedKeyCount> current;
    for (size_t i = 0; i < kRecognisedKeyCount; ++i)
        current[i] = platform::GetPrivateProfileString(kSection, kPresetKeys[i], kMissing, source);

    int matched = -1;
    // The first preset whose 11 values all equal the read ones wins; any mismatch or missing key
    // leaves matched at -1.
    for (size_t p = 0; p < kPresetValues.size() && matched < 0; ++p) {
        bool equal = true;
        for (size_t i = 0; i < kRecognisedKeyCount && equal; ++i)
            equal = current[i] == kPresetValues[p][i];
        if (equal)
            matched = static_cast<int>(p);
    }

    ChoiceList list;
    // Example: a match on the second preset lists it first, then the first, third and fourth
    // names; no match lists the custom name followed by all four.
    list.entries.push_back(matched < 0 ? kCustomQuality : QualityNames()[static_cast<size_t>(matched)]);
    list.selected = 0;
    for (int p = 0; p < static_cast<int>(QualityNames().size()); ++p) {
        if (p != matched)
            list.entries.push_back(QualityNames()[static_cast<size_t>(p)]);
    }
    return list;
}

ChoiceList GameSettings::ResolutionList()
{
    // The raw bytes are kept for WriteGameSettings; when the key is missing from both files the
    // value is "-1", which is then shown as an entry.
    m_resolutionRead = ReadWithFallback(kResolutionKey);
    const QString shown = platform::FromAnsi(m_resolutionRead);
    ChoiceList list;
    list.entries.push_back(shown);
    list.selected = 0;
    for (const QString& fixed : kResolutions) {
        if (fixed != shown)
            list.entries.push_back(fixed);
    }
    return list;
}

ChoiceList GameSettings::SoundList() const
{
    // DisableAllSound "0" means sound on; any other value, missing included, lists off first.
    const bool on = ReadWithFallback(kSoundKey) == "0";
    return ChoiceList{{on ? kSoundOn : kSoundOff, on ? kSoundOff : kSoundOn}, 0};
}

ChoiceList GameSettings::ScreenModeList() const
{
    // Only "1" counts as full screen.
    const bool full = ReadWithFallback(kFullScreenKey) == "1";
    return ChoiceList{{full ? kFullScreen : kWindowed, full ? kWindowed : kFullScreen}, 0};
}

platform::Status GameSettings::WriteGameSettings(const QString& quality, const QString& resolution,
                                                 const QString& sound, const QString& screenMode) const
{
    const std::filesystem::path file = UserSettingFile();
    const auto write = [&file](const char* key, std::string_view value) -> platform::Status {
        // errno is cleared before each write so that the message reflects that write's own
        // failure.
        errno = 0;
        if (platform::WritePrivateProfileString(kSection, key, value, file.string()))
            return {};
        return platform::Fail(SaveFailureText(file, errno), errno);
    };
    const auto& names = QualityNames();
    // A custom or unknown quality name matches no preset and leaves all twelve keys untouched; a
    // preset writes all twelve, including the one that is never compared.
    for (size_t p = 0; p < names.size(); ++p) {
        if (quality != names[p])
            continue;
        for (size_t i = 0; i < kPresetKeyCount; ++i)
            if (platform::Status written = write(kPresetKeys[i], kPresetValues[p][i]); !written)
                return written;
    }

    // The text read is written back byte for byte when the player left it; a re-encoding could
    // otherwise alter bytes that are not valid GBK.
    const bool unchanged = !m_resolutionRead.empty() && resolution == platform::FromAnsi(m_resolutionRead);
    const std::string resolutionBytes = unchanged ? m_resolutionRead : platform::ToAnsi(resolution);
    // Writing stops at the first failure, and the keys already written stay in place.
    if (platform::Status written = write(kResolutionKey, resolutionBytes); !written)
        return written;
    // The stored flag is the inverse of the shown text: on writes "0" and off writes "1".
    if (platform::Status written = write(kSoundKey, sound == kSoundOn ? "0" : "1"); !written)
        return written;
    return write(kFullScreenKey, screenMode == kFullScreen ? "1" : "0");
}

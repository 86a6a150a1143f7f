#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Result.h"

// One drop-down list of the settings dialog: its entries in order and the selected one.
struct ChoiceList
{
    std::vector<QString> entries;
    int selected = -1; // -1: nothing selected
};

// The four graphics settings of the game, read from the game's per-user settings file with
// its defaults file as the fallback, and written back into the per-user file only. Values are
// GBK bytes on disk; every key the dialog does not own is left as it is.
class GameSettings
{
public:
    explicit GameSettings(std::filesystem::path installDirectory);

    static const QString kCustomQuality;
    static const std::vector<QString>& QualityNames();
    static const QString kSoundOn;
    static const QString kSoundOff;
    static const QString kFullScreen;
    static const QString kWindowed;

    std::filesystem::path UserSettingFile() const;
    std::filesystem::path SystemFile() const;

    ChoiceList QualityList() const;
    ChoiceList ResolutionList();
    ChoiceList SoundList() const;
    ChoiceList ScreenModeList() const;

    // Takes the texts the four lists show. Stops at the first key that cannot be written and
    // says which file and why, in words for the player.
    platform::Status WriteGameSettings(const QString& quality, const QString& resolution,
                                       const QString& sound, const QString& screenMode) const;

private:
    std::string ReadUser(const char* key) const;
    std::string ReadWithFallback(const char* key) const;

    std::filesystem::path m_installDirectory;
    std::string m_resolutionRead; // kept as bytes: written back unchanged when left as shown
};

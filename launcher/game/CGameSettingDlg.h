#pragma once

#include <QDialog>
#include <string>

#include "launcher/game/GameSettings.h"

class QComboBox;
class QLabel;
struct ChoiceList;

// The game settings dialog: graphics quality, resolution, sound, screen mode and the update
// server. OK writes the game's per-user settings and the server choice; Cancel writes nothing.
class CGameSettingDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CGameSettingDlg(QWidget* parent = nullptr);

    // The settings button's command: a fresh modal dialog with the modal-dialog flag set.
    static void OnGameSettings();

    QComboBox* QualityList() const { return m_quality; }
    QComboBox* ResolutionList() const { return m_resolution; }
    QComboBox* SoundList() const { return m_sound; }
    QComboBox* ScreenModeList() const { return m_screenMode; }
    QComboBox* UpdateServerList() const { return m_updateServer; }
    QLabel* UpdateServerLabel() const { return m_updateServerLabel; }
    bool NoServer() const { return m_noServer; }

    void accept() override;

private:
    void FillQualityList();
    void FillResolutionList();
    void FillSoundList();
    void FillScreenModeList();
    void FillUpdateServerList();
    bool SaveUpdateServerChoice();
    void ShowSaveFailure(const std::string& text);

    GameSettings m_settings;
    QComboBox* m_quality;
    QComboBox* m_resolution;
    QComboBox* m_sound;
    QComboBox* m_screenMode;
    QComboBox* m_updateServer;
    QLabel* m_updateServerLabel = nullptr;
    bool m_noServer = true;
};

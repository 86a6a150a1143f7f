/*
 * Shows the game settings dialog and saves what the player picks. Each combo box is filled from
 * GameSettings, which reads the per-user and system files below the current directory and lists
 * the stored value first and selected. The update server list comes from the launcher config and
 * keeps each name's raw bytes as item data. OK runs accept, which writes the four game settings
 * first and only then the server choice, and keeps the dialog open if either fails. OnGameSettings
 * is the entry point and runs one dialog modally.
 */
#include "launcher/game/CGameSettingDlg.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <string>

#include "launcher/core/LauncherConfig.h"
#include "launcher/core/LauncherLog.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/core/UpdateServerChoice.h"
#include "launcher/game/DialogStyle.h"
#include "platform/AnsiText.h"

namespace {

// On failure the error is swallowed and an empty path results, so GameSettings then builds
// relative file paths.
std::filesystem::path CurrentDirectory()
{
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

// A selected index of -1 leaves the box with no current item.
void Show(QComboBox* box, const ChoiceList& list)
{
    box->clear();
    for (const QString& entry : list.entries)
        box->addItem(entry);
    box->setCurrentIndex(list.selected);
}

} // namespace

CGameSettingDlg::CGameSettingDlg(QWidget* parent)
    : QDialog(parent), m_settings(CurrentDirectory()), m_quality(new QComboBox(this)),
      m_resolution(new QComboBox(this)), m_sound(new QComboBox(this)), m_screenMode(new QComboBox(this)),
      m_updateServer(new QComboBox(this))
{
    setWindowTitle(QStringLiteral("游戏设置"));
    setStyleSheet(DialogStyle::SheetText());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(10);
    auto addRow = [&](const QString& caption, QComboBox* box) {
        auto* row = new QFrame(this);
        row->setObjectName(QStringLiteral("row"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 6, 12, 6);
        auto* label = new QLabel(caption, row);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(150);
        box->setMinimumWidth(190);
        rowLayout->addWidget(label, 1);
        rowLayout->addWidget(box);
        layout->addWidget(row);
        return label;
    };
    addRow(QStringLiteral("综合画质"), m_quality);
    addRow(QStringLiteral("分辨率"), m_resolution);
    addRow(QStringLiteral("声音"), m_sound);
    addRow(QStringLiteral("全屏"), m_screenMode);
    layout->addSpacing(4);
    // The server row's label is kept so that FillUpdateServerList can colour it, so it must be set
    // before the fill calls below.
    m_updateServerLabel = addRow(QStringLiteral("选择更新服务器"), m_updateServer);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CGameSettingDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CGameSettingDlg::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addSpacing(24);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    FillQualityList();
    FillResolutionList();
    FillSoundList();
    FillScreenModeList();
    FillUpdateServerList();
    // The size is fixed after the lists are filled, so the hint already counts the widest entry.
    setFixedSize(sizeHint());
    m_quality->setFocus();
}

void CGameSettingDlg::OnGameSettings()
{
    CGameSettingDlg dialog;
    const ModalDialogScope modal;
    dialog.exec();
}

void CGameSettingDlg::FillQualityList()
{
    Show(m_quality, m_settings.QualityList());
}

void CGameSettingDlg::FillResolutionList()
{
    Show(m_resolution, m_settings.ResolutionList());
}

void CGameSettingDlg::FillSoundList()
{
    Show(m_sound, m_settings.SoundList());
}

void CGameSettingDlg::FillScreenModeList()
{
    Show(m_screenMode, m_settings.ScreenModeList());
}

void CGameSettingDlg::FillUpdateServerList()
{
    const ::UpdateServerList list = LoadUpdateServerList(LauncherConfig());
    m_updateServer->clear();
    // The bytes ride along: the stored names are compared byte for byte, not as shown.
    for (const std::string& name : list.names)
        m_updateServer->addItem(platform::FromAnsi(name), QByteArray::fromStdString(name));
    m_updateServer->setCurrentIndex(list.selected);
    // A negative selection means no entry of the server list is selected.
    m_noServer = list.selected < 0;
    // Decided once: the label stays red for this dialog even after a server is picked.
    if (m_noServer)
        m_updateServerLabel->setStyleSheet(QStringLiteral("color: #ff0000;"));
}

bool CGameSettingDlg::SaveUpdateServerChoice()
{
    // The item data, not the shown text, is the name that gets stored. An empty name, or no
    // current item, is refused with a message and keeps the dialog open.
    const int index = m_updateServer->currentIndex();
    const std::string shown =
        index < 0 ? std::string() : m_updateServer->itemData(index).toByteArray().toStdString();
    if (shown.empty()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("请选择更新服务器"),
                        QMessageBox::Ok, this);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
        return false;
    }
    // A name no longer in the file (the count was lowered meanwhile) stores nothing and
    // still lets the dialog close.
    const platform::Result<int> stored = StoreUpdateServerChoice(LauncherConfig(), shown);
    if (!stored) {
        // Server save failures are logged and shown through the same box as game-setting failures.
        ShowSaveFailure(stored.Message());
        return false;
    }
    return true;
}

void CGameSettingDlg::ShowSaveFailure(const std::string& text)
{
    const QString message = QString::fromStdString(text);
    LauncherLog::Write(message);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), message, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}

void CGameSettingDlg::accept()
{
    // What could not be saved is said, and the dialog stays open for another try or a cancel.
    const platform::Status written =
        m_settings.WriteGameSettings(m_quality->currentText(), m_resolution->currentText(),
                                     m_sound->currentText(), m_screenMode->currentText());
    if (!written) {
        ShowSaveFailure(written.Message());
        return;
    }
    // The game settings are already written when the server choice fails, so a later Cancel keeps
    // them.
    if (SaveUpdateServerChoice())
        QDialog::accept();
}

/*
 * Drives the launcher's Qt dialogs and system menu without a visible display: the game settings
 * dialog, the about box, the system menu and the desktop entry made for the running program. One
 * QApplication is created per suite, and modal boxes are handled by OnNextModal, which polls for
 * the active modal widget, inspects it and closes it so the blocking call under test returns.
 * Settings come from files written into the InstallDirectory fixture (UserSetting, LauncherIni)
 * and are read back afterwards to check what OK, Cancel and failed saves leave on disk.
 * Screenshots are saved under m_previous.
 */
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InstallDirectory.h"
#include "ScopedFileSizeLimit.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/game/CAboutDlg.h"
#include "launcher/game/CGameSettingDlg.h"
#include "launcher/game/DesktopShortcut.h"
#include "launcher/game/SystemMenu.h"
#include "platform/AnsiText.h"
#include "platform/PrivateProfile.h"

namespace {

QStringList Items(const QComboBox* box)
{
    // Collects the combo box texts in display order so a whole list can be compared at once.
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Runs `inspect` on the next modal window that opens, then closes it.
void OnNextModal(std::function<void(QWidget*)> inspect)
{
    // The timer is started before the modal call blocks; the modal dialog runs its own event loop,
    // so the timer still fires every 10 ms. It stops and deletes itself only once a modal widget
    // is found.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, inspect] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            // inspect runs before close, so the widget is still alive; an ASSERT failing inside
            // only returns from the lambda, and close still follows.
            inspect(modal);
            modal->close();
        }
    });
    timer->start();
}

// Kept in the build directory for a look at what the player sees.
void SaveScreenshot(QWidget* widget, const std::filesystem::path& buildDirectory, const QString& name)
{
    const QString folder = QString::fromStdString((buildDirectory / "screenshots").string());
    QDir().mkpath(folder);
    // grab renders the widget even on the offscreen platform, so the pictures come out without a
    // display.
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

class GameDialogsTest : public InstallDirectory
{
protected:
    static void SetUpTestSuite()
    {
        // An already chosen platform is left as it is; otherwise the offscreen one is used.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // argc and argv are static because QApplication keeps references to them for its lifetime;
        // the static app lives until the process ends and every test in the suite shares it.
        static int argc = 1;
        static char name[] = "launcher_game_dialog_test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }

    void PutServers() const
    {
        // Two server names as raw non-ASCII bytes with CRLF line ends; the list is expected to
        // show them as the two names checked in the first test.
        Put(LauncherIni(), "[Launcher]\r\nPatchServerCount=2\r\nServerName_1=\xB5\xE7\xD0\xC5\r\nServerName_"
                           "2=\xCD\xF8\xCD\xA8\r\n");
    }
};

TEST_F(GameDialogsTest, ListsShowTheStoredSettings)
{
    Put(UserSetting(),
        "[Variable]\ngraph_lightmap_quality=1\ngraph_animation_level=2\ngraph_texture_filtering=2\n"
        "graph_shadow_quality=1\ngraph_reflection_refraction=0\ngraph_weather=1\ngraph_walk_effect=0\n"
        "graph_bloom=0\ngraph_flood_lighting=0\ngraph_HDR=0\ngraph_normal_specular=0\n"
        "graph_resoution=1280 x 1024 @ 32-bit\nDisableAllSound=0\ngraph_full_screen=1\n");
    PutServers();
    // Appends a default server index of 2; the combo list is zero-based, so the dialog must select
    // row 1.
    Put(LauncherIni(), Content(LauncherIni()) + "[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=2\r\n");

    CGameSettingDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("游戏设置"));
    EXPECT_EQ(Items(dialog.QualityList()), (QStringList{"中等画质", "最低画质", "较高画质", "最高画质"}));
    EXPECT_EQ(Items(dialog.ResolutionList()), (QStringList{"1280 x 1024 @ 32-bit", "1024 x 768 @ 32-bit"}));
    EXPECT_EQ(Items(dialog.SoundList()), (QStringList{"开启", "关闭"}));
    EXPECT_EQ(Items(dialog.ScreenModeList()), (QStringList{"全屏", "窗口"}));
    EXPECT_EQ(Items(dialog.UpdateServerList()), (QStringList{"电信", "网通"}));
    // Each of these lists is expected at index 0; the stored resolution, for one, is listed first,
    // ahead of 1024 x 768.
    for (const QComboBox* box :
         {dialog.QualityList(), dialog.ResolutionList(), dialog.SoundList(), dialog.ScreenModeList()})
        EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(dialog.UpdateServerList()->currentIndex(), 1);
    EXPECT_FALSE(dialog.NoServer());
    // A red label marks a missing server choice; with one stored, the label must not be red.
    EXPECT_FALSE(dialog.UpdateServerLabel()->styleSheet().contains(QStringLiteral("#ff0000")));
    dialog.show();
    SaveScreenshot(&dialog, m_previous, QStringLiteral("game-settings"));
}

TEST_F(GameDialogsTest, OkWithoutServerIsRefusedAfterWritingTheGameSettings)
{
    CGameSettingDlg dialog;
    // Without Launcher.ini there are no servers, so the list is empty and the label is red.
    EXPECT_TRUE(dialog.NoServer());
    EXPECT_TRUE(dialog.UpdateServerLabel()->styleSheet().contains(QStringLiteral("#ff0000")));
    EXPECT_EQ(dialog.UpdateServerList()->count(), 0);

    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Registered before accept(), which opens the error box modally and blocks until OnNextModal
    // closes it.
    OnNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
    });
    dialog.accept();
    EXPECT_EQ(text, QStringLiteral("请选择更新服务器"));
    EXPECT_EQ(title, QStringLiteral("错误"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    // The game settings are written before the server check refuses: the file holds defaults
    // (resolution -1, sound disabled, windowed) with CRLF line ends, while Launcher.ini is never
    // created.
    EXPECT_EQ(Content(UserSetting()),
              "[Variable]\r\ngraph_resoution=-1\r\nDisableAllSound=1\r\ngraph_full_screen=0\r\n");
    EXPECT_FALSE(std::filesystem::exists(LauncherIni()));
}

TEST_F(GameDialogsTest, OkStoresPresetAndServer)
{
    PutServers();
    CGameSettingDlg dialog;
    EXPECT_TRUE(dialog.NoServer());
    dialog.QualityList()->setCurrentText(QStringLiteral("最高画质"));
    dialog.SoundList()->setCurrentText(QStringLiteral("开启"));
    // Choosing a server by hand does not recolor the label, as checked just below, yet accept
    // still succeeds.
    dialog.UpdateServerList()->setCurrentIndex(1);
    // Decided when the list was filled: the label stays red.
    EXPECT_TRUE(dialog.UpdateServerLabel()->styleSheet().contains(QStringLiteral("#ff0000")));
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const std::string user = UserSetting().string();
    // The highest quality preset writes shadow quality 3 and graph_cover_Xray 1; combo row 1 is
    // stored as UPDATESERVER_INDEX 2, one-based.
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "graph_shadow_quality", "?", user), "3");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "graph_cover_Xray", "?", user), "1");
    EXPECT_EQ(platform::GetPrivateProfileString("Variable", "DisableAllSound", "?", user), "0");
    // The relative path relies on the current directory being the install directory.
    EXPECT_EQ(platform::GetPrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "?", "./Launcher.ini"),
              "2");
}

// Settings that cannot be saved: a box names the file and the reason, the log keeps it, and
// the dialog stays open for another try or a cancel.
TEST_F(GameDialogsTest, OkThatCannotSaveSaysWhyAndStaysOpen)
{
    const struct
    {
        const char* name;
        bool gameFolderMissing;
        bool launcherIniCannotGrow; // the disk fills up between the two files
        std::filesystem::path file; // the one named in the box
        bool gameSettingsWritten;
    } rows[] = {
        {"the game's settings folder is missing", true, false, UserSetting(), false},
        {"Launcher.ini cannot be rewritten on a full disk", false, true, LauncherIni(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Bin is removed each round so the first row's missing folder holds; the second row
        // recreates UserSetting's parent.
        std::filesystem::remove_all(m_dir / "Bin");
        if (!row.gameFolderMissing)
            std::filesystem::create_directories(UserSetting().parent_path());
        // Long enough that rewriting it needs more room than the game settings file.
        PutServers();
        // 4000 padding bytes make Launcher.ini larger than the 1000-byte limit set below, while
        // the game settings file stays under it, so only the second write fails.
        Put(LauncherIni(), Content(LauncherIni()) + std::string(4000, ';') + "\r\n");
        const std::string ini = Content(LauncherIni());

        CGameSettingDlg dialog;
        dialog.UpdateServerList()->setCurrentIndex(1);
        dialog.show();
        QString text;
        OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            text = box->text();
            EXPECT_EQ(box->windowTitle(), QStringLiteral("错误"));
            if (!row.launcherIniCannotGrow) // the full disk would cut the picture short
                SaveScreenshot(box, m_previous, QStringLiteral("settings-save-failed"));
        });
        {
            // The size limit covers only the accept() call, so the reads and comparisons after it
            // run without it.
            std::optional<ScopedFileSizeLimit> full;
            if (row.launcherIniCannotGrow)
                full.emplace(1000);
            dialog.accept();
        }
        // The message must start with a fixed prefix followed by the path of the file that failed.
        EXPECT_TRUE(
            text.startsWith(QStringLiteral("无法保存设置到 ") + QString::fromStdString(row.file.string())))
            << text.toStdString();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
        // Launcher.ini must equal the copy taken before accept, so the server choice is not partly
        // written.
        EXPECT_EQ(Content(LauncherIni()), ini) << "no server choice stored";
        EXPECT_EQ(std::filesystem::exists(UserSetting()), row.gameSettingsWritten);
        if (!row.launcherIniCannotGrow) {
            // Only the first 20 characters are searched for in launcher.log, decoded with
            // FromAnsi; the full-disk row skips this because the limit was active during that
            // write.
            EXPECT_TRUE(platform::FromAnsi(Content(m_dir / "launcher.log")).contains(text.left(20)));
        }
    }
}

TEST_F(GameDialogsTest, EmptyServerNameCountsAsNoChoice)
{
    // The count says 2 but only ServerName_1 exists; stored index 2 selects the second, empty row,
    // and OK must treat that as no choice.
    Put(LauncherIni(),
        "[Launcher]\nPatchServerCount=2\nServerName_1=A\n[SERVERDEFAULT]\nUPDATESERVER_INDEX=2\n");
    CGameSettingDlg dialog;
    EXPECT_EQ(dialog.UpdateServerList()->currentIndex(), 1);
    bool refused = false;
    OnNextModal([&](QWidget* modal) { refused = qobject_cast<QMessageBox*>(modal) != nullptr; });
    dialog.accept();
    EXPECT_TRUE(refused);
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST_F(GameDialogsTest, CancelWritesNothing)
{
    const std::string user = "[Variable]\r\ngraph_bloom=1\r\n";
    Put(UserSetting(), user);
    PutServers();
    const std::string ini = Content(LauncherIni());
    CGameSettingDlg dialog;
    // Both the quality and the server are changed, so a write on Cancel would show in either file.
    dialog.QualityList()->setCurrentIndex(2);
    dialog.UpdateServerList()->setCurrentIndex(0);
    dialog.reject();
    EXPECT_EQ(Content(UserSetting()), user);
    EXPECT_EQ(Content(LauncherIni()), ini);
}

TEST_F(GameDialogsTest, ModalFlagIsSetExactlyWhileADialogRuns)
{
    PutServers();
    // Two rounds show that the flag is cleared after each dialog, not only after the first.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        bool flagInside = false;
        QString title;
        OnNextModal([&](QWidget* modal) {
            flagInside = ModalDialogScope::IsActive();
            title = modal->windowTitle();
        });
        // OnGameSettings opens the dialog modally and returns once OnNextModal closes it.
        CGameSettingDlg::OnGameSettings();
        EXPECT_TRUE(flagInside);
        EXPECT_EQ(title, QStringLiteral("游戏设置"));
        EXPECT_FALSE(ModalDialogScope::IsActive());
    }
    // Closing is not accepting, so no settings file appears.
    EXPECT_FALSE(std::filesystem::exists(UserSetting())); // closed, not confirmed
}

TEST_F(GameDialogsTest, AboutBoxFromTheSystemMenu)
{
    QWidget window;
    QPixmap iconImage(32, 32);
    iconImage.fill(Qt::darkCyan);
    QMenu* menu = SystemMenu::Build(&window, QIcon(iconImage), [] {});
    QAction* about = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("关于 Orvanna(&A)..."))
            about = action;
    }
    ASSERT_NE(about, nullptr);
    // The about entry must come right after a separator.
    EXPECT_TRUE(menu->actions().at(menu->actions().indexOf(about) - 1)->isSeparator());

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        bool flagInside = false;
        QStringList texts;
        OnNextModal([&](QWidget* modal) {
            flagInside = ModalDialogScope::IsActive();
            EXPECT_EQ(modal->windowTitle(), QStringLiteral("关于 Orvanna"));
            for (const QLabel* label : modal->findChildren<QLabel*>())
                texts << label->text();
            const auto buttons = modal->findChildren<QPushButton*>();
            ASSERT_EQ(buttons.size(), 1);
            EXPECT_EQ(buttons[0]->text(), QStringLiteral("确定"));
            EXPECT_TRUE(buttons[0]->isDefault());
            SaveScreenshot(modal, m_previous, QStringLiteral("about"));
        });
        // trigger opens the about box modally and returns once OnNextModal has checked its labels
        // and single default button and closed it.
        about->trigger();
        EXPECT_TRUE(flagInside);
        EXPECT_TRUE(texts.contains(QStringLiteral("Orvanna 1.0 版")));
        EXPECT_FALSE(ModalDialogScope::IsActive());
    }
}

TEST_F(GameDialogsTest, RepairItemAboveTheAboutSeparatorRunsItsCallback)
{
    QWidget window;
    int repairs = 0;
    QMenu* menu = SystemMenu::Build(&window, QIcon(), [&repairs] { ++repairs; });
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(texts, QStringList({QStringLiteral("最小化(&N)"), QStringLiteral("关闭(&C)"),
                                  QStringLiteral("修复游戏文件"), QStringLiteral("-"),
                                  QStringLiteral("关于 Orvanna(&A)...")}));
    // The menu is popped up so the screenshot shows it, then hidden before an entry is triggered.
    menu->popup(QPoint(0, 0));
    SaveScreenshot(menu, m_previous, QStringLiteral("system-menu"));
    menu->hide();
    // Index 2 is the repair entry, per the list checked above.
    menu->actions().at(2)->trigger();
    EXPECT_EQ(repairs, 1);

    // An empty std::function adds no repair item.
    QMenu* withoutRepair = SystemMenu::Build(&window, QIcon(), {});
    for (const QAction* action : withoutRepair->actions())
        EXPECT_NE(action->text(), QStringLiteral("修复游戏文件")) << "no callback, no item";
}

TEST_F(GameDialogsTest, DesktopEntryForTheRunningProgramWithItsIcon)
{
    // The environment is saved and set by hand and restored before any check, so a failing ASSERT
    // cannot leave HOME pointing into the test folder.
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString((m_dir / "home").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((m_dir / "data").string()));
    // With XDG_CONFIG_HOME unset the desktop folder comes from HOME; it is set back only if it had
    // a value, so an unset one stays unset.
    qunsetenv("XDG_CONFIG_HOME");
    QPixmap iconImage(64, 64);
    iconImage.fill(Qt::darkCyan);
    QApplication::setWindowIcon(QIcon(iconImage));

    // The form without arguments uses the running executable and the application window icon.
    const bool withoutDesktop = DesktopShortcut::CreateDesktopShortcut();
    // Checked before Desktop exists: a failed call must not even write the icon into
    // XDG_DATA_HOME.
    const bool iconWithoutDesktop = std::filesystem::exists(m_dir / "data");
    std::filesystem::create_directories(m_dir / "home" / "Desktop");
    const bool written = DesktopShortcut::CreateDesktopShortcut();

    QApplication::setWindowIcon(QIcon());
    qputenv("HOME", oldHome);
    oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
    if (!oldConfig.isNull())
        qputenv("XDG_CONFIG_HOME", oldConfig);

    EXPECT_FALSE(withoutDesktop);
    EXPECT_FALSE(iconWithoutDesktop);
    ASSERT_TRUE(written);
    const std::filesystem::path icon = m_dir / "data" / "icons" / "Orvanna.png";
    // The icon written is the 64x64 window icon; its center pixel keeps the fill color.
    EXPECT_EQ(QImage(QString::fromStdString(icon.string())).pixelColor(32, 32), QColor(Qt::darkCyan));
    const std::string entry = Content(m_dir / "home" / "Desktop" / "Orvanna.desktop");
    EXPECT_NE(entry.find("Icon=" + icon.string() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"" + QApplication::applicationFilePath().toStdString() + "\"\n"),
              std::string::npos)
        << entry;
}

TEST_F(GameDialogsTest, SystemMenuOpensOnRightClickAndAltSpace)
{
    QWidget window;
    window.setGeometry(100, 100, 400, 300);
    window.show();
    SystemMenu::Install(&window, QIcon(), [] {});
    // Install only connects the triggers; the menu is built on the first request.
    EXPECT_EQ(window.findChild<QMenu*>(), nullptr) << "built when first asked for";
    emit window.customContextMenuRequested(QPoint(30, 40));
    QMenu* menu = window.findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    // The menu opens at the click point mapped to global coordinates.
    EXPECT_EQ(menu->pos(), window.mapToGlobal(QPoint(30, 40)));
    menu->hide();

    QShortcut* altSpace = nullptr;
    for (QShortcut* shortcut : window.findChildren<QShortcut*>()) {
        // The Alt+Space shortcut is found by its key sequence among the window's children.
        if (shortcut->key() == QKeySequence(Qt::ALT | Qt::Key_Space))
            altSpace = shortcut;
    }
    ASSERT_NE(altSpace, nullptr);
    emit altSpace->activated();
    EXPECT_TRUE(menu->isVisible());
    // A single QMenu child shows that the second request reused the menu built by the first.
    EXPECT_EQ(window.findChildren<QMenu*>().size(), 1) << "one menu, built once";
    menu->hide();
}

} // namespace

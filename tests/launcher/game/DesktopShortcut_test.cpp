/*
 * Tests how DesktopShortcut finds the desktop folder from HOME, XDG_CONFIG_HOME and
 * user-dirs.dirs, what text its desktop entry holds, and how writing the shortcut behaves on
 * success and failure. The fixture saves HOME and XDG_CONFIG_HOME, points HOME into the per-test
 * directory, clears XDG_CONFIG_HOME, and puts both back in TearDown so later tests see the
 * original environment. Each test builds files under m_dir and compares results with paths
 * relative to it.
 */
#include <QString>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InstallDirectory.h"
#include "launcher/game/DesktopShortcut.h"

namespace {

namespace fs = std::filesystem;

// HOME and the XDG folders pointed into the test's own directory.
class DesktopShortcutTest : public InstallDirectory
{
protected:
    // The base SetUp runs first so m_dir is ready before HOME is pointed into it, and both
    // variables are saved before they are overwritten.
    void SetUp() override
    {
        InstallDirectory::SetUp();
        Save("HOME", m_home);
        Save("XDG_CONFIG_HOME", m_config);
        ::setenv("HOME", (m_dir / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // Only the home folder is created, with no Desktop inside it; tests that need a desktop
        // make one themselves.
        fs::create_directories(m_dir / "home");
    }
    void TearDown() override
    {
        // The variables are restored before the base class tears down its directory.
        Restore("HOME", m_home);
        Restore("XDG_CONFIG_HOME", m_config);
        InstallDirectory::TearDown();
    }
    // Records a variable only when it is set; an unset one leaves `into` empty, and Restore turns
    // that back into unsetenv rather than an empty value.
    static void Save(const char* name, std::optional<std::string>& into)
    {
        if (const char* value = std::getenv(name))
            into = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    // nullopt means the variable was unset when SetUp ran.
    std::optional<std::string> m_home;
    std::optional<std::string> m_config;
};

struct FolderCase
{
    const char* name;
    const char* configHome; // relative to the test directory; nullptr: unset
    const char* userDirs;   // content of user-dirs.dirs in the config folder; nullptr: no file
    const char* expected;   // relative to the test directory
};

TEST_F(DesktopShortcutTest, DesktopFolderFromUserDirs)
{
    // The cases cover the home/Desktop fallback, $HOME expansion, a non-ASCII folder name, an
    // absolute path, a value equal to HOME itself, and two lines that must be ignored: a relative
    // value and a commented one, both falling back to home/Desktop.
    const FolderCase cases[] = {
        {"no configuration", nullptr, nullptr, "home/Desktop"},
        {"default config folder", nullptr, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "home/Schreibtisch"},
        {"XDG_CONFIG_HOME", "cfg",
         "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
         "home/桌面"},
        {"absolute path", "cfg", "XDG_DESKTOP_DIR=\"@ABS@/desk\"\n", "desk"},
        {"desktop is home", "cfg", "XDG_DESKTOP_DIR=\"$HOME\"\n", "home"},
        {"relative value ignored", "cfg", "XDG_DESKTOP_DIR=\"desk\"\n", "home/Desktop"},
        {"commented out", "cfg", "#XDG_DESKTOP_DIR=\"$HOME/x\"\n", "home/Desktop"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible config locations are wiped each round so a user-dirs.dirs from an earlier
        // case cannot leak into the next.
        fs::remove_all(m_dir / "cfg");
        fs::remove_all(m_dir / "home" / ".config");
        if (c.configHome)
            ::setenv("XDG_CONFIG_HOME", (m_dir / c.configHome).c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        if (c.userDirs) {
            std::string text = c.userDirs;
            // The token @ABS@ is replaced by m_dir at run time, because the table cannot hold an
            // absolute path; "@ABS@/desk" becomes m_dir/desk, which matches the expected "desk".
            if (const size_t at = text.find("@ABS@"); at != std::string::npos)
                text.replace(at, 5, m_dir.string());
            // The file goes where the lookup searches: under XDG_CONFIG_HOME when set, else under
            // HOME/.config.
            Put((c.configHome ? m_dir / c.configHome : m_dir / "home" / ".config") / "user-dirs.dirs", text);
        }
        EXPECT_EQ(DesktopShortcut::DesktopDirectory(), m_dir / c.expected);
    }
}

TEST_F(DesktopShortcutTest, EntryNamesTheLauncherAndItsFolder)
{
    // The path holds a space and a dollar sign; the expected text has Exec quoted with the dollar
    // escaped inside the quotes, while Path keeps it raw and drops the program name.
    const QString text =
        DesktopShortcut::EntryText("/opt/my game/$x/Launcher", QStringLiteral("/icons/o.png"));
    EXPECT_EQ(text, QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Orvanna\n"
                                   "Comment=Orvanna\\nhttp://www.orvanna.example/\n"
                                   "Exec=\"/opt/my game/\\\\$x/Launcher\"\n"
                                   "Path=/opt/my game/$x\n"
                                   "Icon=/icons/o.png\n"
                                   "Terminal=false\n"
                                   "Categories=Game;\n"));
    // A percent sign in Exec must be doubled, and an empty icon falls back to a generic theme icon
    // name.
    EXPECT_TRUE(DesktopShortcut::EntryText("/a/100%/Launcher", QString())
                    .contains(QStringLiteral("Exec=\"/a/100%%/Launcher\"\n")));
    EXPECT_TRUE(DesktopShortcut::EntryText("/a/Launcher", QString())
                    .contains(QStringLiteral("Icon=applications-games\n")));
}

TEST_F(DesktopShortcutTest, WrittenAtEveryStartAndReplaced)
{
    const fs::path desktop = m_dir / "home" / "Desktop";
    fs::create_directories(desktop);
    // Two calls with different launchers: the second must replace the first entry rather than add
    // one.
    ASSERT_TRUE(DesktopShortcut::CreateDesktopShortcut(m_dir / "old" / "Launcher", QString()));
    ASSERT_TRUE(DesktopShortcut::CreateDesktopShortcut(m_dir / "Launcher", QString()));

    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(desktop))
        ++files;
    EXPECT_EQ(files, 1); // no temporary file left behind
    const std::string text = Content(desktop / "Orvanna.desktop");
    EXPECT_NE(text.find("Exec=\"" + (m_dir / "Launcher").string() + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("Path=" + m_dir.string() + "\n"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);
    struct stat st
    {
    };
    ASSERT_EQ(::stat((desktop / "Orvanna.desktop").c_str(), &st), 0);
    // The entry must be executable by its owner.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(DesktopShortcutTest, FailuresAreQuietAndLeaveNothing)
{
    // No desktop folder: none is made up.
    EXPECT_FALSE(DesktopShortcut::CreateDesktopShortcut(m_dir / "Launcher", QString()));
    // Without a Desktop folder the call fails rather than creating one.
    EXPECT_FALSE(fs::exists(m_dir / "home" / "Desktop"));

    // A desktop the user cannot write to (root ignores modes, so a file stands in the way).
    fs::create_directories(m_dir / "home" / "Desktop");
    // A directory under the entry's own name makes the write fail even for root; it must survive
    // untouched.
    fs::create_directories(m_dir / "home" / "Desktop" / "Orvanna.desktop");
    EXPECT_FALSE(DesktopShortcut::CreateDesktopShortcut(m_dir / "Launcher", QString()));
    EXPECT_TRUE(fs::is_directory(m_dir / "home" / "Desktop" / "Orvanna.desktop"));
}

} // namespace

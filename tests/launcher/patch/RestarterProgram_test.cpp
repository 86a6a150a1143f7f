/*
 * Checks the restarter's name and where FindRestarter looks for it. The fixture makes install,
 * elsewhere and path folders, makes elsewhere the current directory and points PATH at the path
 * folder alone. TearDown restores PATH afterwards. Each table row puts copies in chosen folders
 * and expects the one beside the launcher first, then the current directory, then PATH.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "autopatcher/client/RestartScript.h"
#include "launcher/patch/RestarterProgram.h"

namespace fs = std::filesystem;

namespace {

using autopatcher::RestartScript;

// The name a command file's create-process line gives the restarter, and the name the launcher
// looks for, is the file the build makes: the program search drops a ".exe" off Windows, which
// would hide a name meant for another platform.
TEST(RestarterProgram, TheNameIsTheFileTheBuildMakesHere)
{
    // Compares the two strings' contents, not their pointers.
    EXPECT_STREQ(RestartScript::kRestarterProgram, SWAPLET_FILE_NAME);
}

class RestarterLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.IsValid());
        fs::create_directories(m_temp.Path("install"));
        fs::create_directories(m_temp.Path("elsewhere"));
        fs::create_directories(m_temp.Path("path"));
        ASSERT_TRUE(m_temp.MakeCurrent("elsewhere"));
        // PATH is kept only when set, so TearDown can tell an unset PATH, which it unsets again,
        // from one it must restore.
        if (const char* path = std::getenv("PATH"))
            m_savedPath = path;
        ::setenv("PATH", m_temp.Path("path").c_str(), 1);
    }

    void TearDown() override
    {
        if (m_savedPath)
            ::setenv("PATH", m_savedPath->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    fs::path Restarter(const std::string& folder) const
    {
        // Writes a script named as the restarter; the table treats an empty returned path as a
        // failure to write it.
        return m_temp.WriteScript(fs::path(folder) / SWAPLET_FILE_NAME, "exit 0");
    }

    ScopedInstallDir m_temp{"restarter"};
    std::optional<std::string> m_savedPath;
};

TEST_F(RestarterLookup, BesideTheLauncherFirstThenTheCurrentDirectoryThenPath)
{
    const struct
    {
        const char* name;
        std::vector<std::string> foldersWithOne;
        const char* found; // folder of the one found; empty: none
    } rows[] = {
        {"beside the launcher only", {"install"}, "install"},
        {"beside the launcher and in the current directory", {"install", "elsewhere"}, "install"},
        {"beside the launcher and on PATH", {"install", "path"}, "install"},
        {"in the current directory only", {"elsewhere"}, "elsewhere"},
        {"on PATH only", {"path"}, "path"},
        {"nowhere", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the fixture's folders, so every copy left by the previous row is removed
        // first; removing a file that is not there is not an error.
        for (const char* folder : {"install", "elsewhere", "path"})
            fs::remove(m_temp.Path(folder) / SWAPLET_FILE_NAME);
        for (const std::string& folder : row.foldersWithOne)
            ASSERT_FALSE(Restarter(folder).empty());

        const fs::path found = FindRestarter(m_temp.Path("install"));
        // An empty found folder means the lookup must find no copy at all.
        if (*row.found == '\0')
            EXPECT_TRUE(found.empty()) << found;
        else
            EXPECT_EQ(found, m_temp.Path(row.found) / RestartScript::kRestarterProgram);
    }
}

} // namespace

/*
 * Checks platform::StateDirectory, which for an install folder yields its .launcher subdirectory
 * with owner-only 0700 mode, or a failed result with a message. Each test starts from a fresh
 * mkdtemp folder as the install root. TearDown restores owner permissions before removing it. The
 * table cases prepare whatever already sits at .launcher (nothing, a directory, an over-open
 * directory, a file or a symlink) and compare Ok, Value and Message with what each row expects.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/StateDirectory.h"

namespace {

namespace fs = std::filesystem;

class StateDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "state-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside the string's buffer, so pattern then holds
        // the created path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_install = pattern;
    }
    void TearDown() override
    {
        fs::permissions(m_install, fs::perms::owner_all);
        fs::remove_all(m_install);
    }

    fs::path m_install;
};

// lstat describes a symlink itself rather than its target. On failure it returns 0, so both
// S_ISDIR and the mode comparison fail.
mode_t ModeOf(const fs::path& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(StateDirectoryTest, OwnerOnlyDirectoryInsideTheInstallFolder)
{
    const fs::path elsewhere = m_install / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    const struct
    {
        const char* name;
        std::function<void(const fs::path&)> prepare; // gets "<install>/.launcher"
        bool ok;
        const char* errorText;
    } cases[] = {
        {"created on first use", [](const fs::path&) {}, true, ""},
        {"found again", [](const fs::path& dir) { ::mkdir(dir.c_str(), 0700); }, true, ""},
        {"a wider mode is narrowed",
         [](const fs::path& dir) { ::mkdir(dir.c_str(), 0700), ::chmod(dir.c_str(), 0777); }, true, ""},
        {"a file in its place", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, false,
         "not a directory"},
        {"a link in its place is not followed",
         [&](const fs::path& dir) { fs::create_directory_symlink(elsewhere, dir); }, false,
         "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_install / ".launcher";
        // Each row starts with nothing at .launcher, since the row before may have left a
        // directory, file or link. remove_all deletes a link without touching its target.
        fs::remove_all(dir);
        c.prepare(dir);
        const auto result = platform::StateDirectory(m_install);
        EXPECT_EQ(result.Ok(), c.ok);
        if (result) {
            EXPECT_EQ(result.Value(), dir);
            EXPECT_TRUE(S_ISDIR(ModeOf(dir)));
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            EXPECT_EQ(ModeOf(dir) & 07777, 0700u);
        } else {
            EXPECT_NE(result.Message().find(c.errorText), std::string::npos) << result.Message();
            EXPECT_EQ(ModeOf(elsewhere) & 07777, 0755u) << "nothing changed behind a link";
        }
    }
}

TEST_F(StateDirectoryTest, AFolderThatCannotHoldItSaysWhy)
{
    const fs::path notAFolder = m_install / "file";
    std::ofstream(notAFolder) << "x";
    const fs::path readOnly = m_install / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    const struct
    {
        const char* name;
        fs::path install;
        bool rootCanWrite;
    } cases[] = {
        {"the install folder is a file", notAFolder, false},
        {"a read-only install folder", readOnly, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootCanWrite && ::geteuid() == 0)
            continue; // root writes into read-only folders
        const auto result = platform::StateDirectory(c.install);
        ASSERT_FALSE(result);
        // The message must contain the full .launcher path followed by ": cannot be created",
        // whether the parent is a file or unwritable.
        EXPECT_NE(result.Message().find((c.install / ".launcher").string() + ": cannot be created"),
                  std::string::npos)
            << result.Message();
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

} // namespace

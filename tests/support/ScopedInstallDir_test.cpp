#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"

namespace {

namespace fs = std::filesystem;

// What a test leaves in its folder goes with it, and a test that moved into the folder is moved
// back out: the next test of the same process must not start in a folder that is gone.
TEST(ScopedInstallDir, GoesWithItsContentAndGivesBackTheCurrentDirectory)
{
    const fs::path before = fs::current_path();
    fs::path folder;
    {
        ScopedInstallDir dir;
        ASSERT_TRUE(dir.IsValid());
        folder = dir.Path();
        EXPECT_TRUE(dir.MakeCurrent());
        EXPECT_EQ(fs::current_path(), folder);
        EXPECT_EQ(dir.Write("a/b/c.txt", std::string("x\0y", 3)), folder / "a/b/c.txt");
        EXPECT_EQ(dir.Read("a/b/c.txt"), std::string("x\0y", 3));
        const fs::path script = dir.WriteScript("bin/run", "exit 3");
        const int status = RunShell(script.string());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        // What a test may leave that a plain removal trips over: names that are not UTF-8 (GBK
        // here) and folders it made read-only.
        EXPECT_FALSE(dir.Write("\xd3\xce\xcf\xb7/\xce\xc4.txt", "gbk").empty());
        fs::permissions(folder / "a/b/c.txt", fs::perms::owner_read);
        fs::permissions(folder / "a/b", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_TRUE(dir.Exists("a/b"));
        EXPECT_FALSE(dir.Exists("missing"));
        EXPECT_EQ(dir.Read("missing"), "");
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(fs::current_path(), before);
}

} // namespace

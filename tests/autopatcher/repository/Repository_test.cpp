/*
 * Tests the repository that stores published versions of an application: how it publishes and
 * deduplicates trees, records versions in an index, builds patches between contents, and refuses
 * bad input. Other tests cover on their own the tree scan that picks which files get published,
 * the index's text format when damaged or saved and loaded again, and the command-line program.
 * That program is run from bin/autopatch, so these tests need the working directory that holds it.
 * One test kills a running publisher to show that a stored version is replaced only once the new
 * one is complete.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "autopatcher/repository/AppIndex.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/repository/TreeScan.h"
#include "autopatcher/wire/AutopatcherMessages.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using clienttest::RandomBytes;
using clienttest::WriteFile;

class RepositoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.IsValid());
        m_root = m_temp.Path();
        const platform::Status opened = m_repo.Open((m_root / "repo").string(), true);
        ASSERT_TRUE(opened.Ok()) << opened.Message();
    }

    // Returns a default PublishResult when publishing fails, after recording the failure, so a
    // test can go on and read the result's fields.
    PublishResult Publish(const fs::path& dir)
    {
        const auto published = m_repo.Publish("game", dir.string());
        EXPECT_TRUE(published.Ok()) << published.Message();
        return published.Ok() ? published.Value() : PublishResult{};
    }

    ScopedInstallDir m_temp{"aprepo"}; // first: it goes last, after the repository that uses it
    fs::path m_root;
    Repository m_repo;
};

std::vector<std::string> Names(const std::vector<FileRecord>& files)
{
    std::vector<std::string> out;
    for (const FileRecord& f : files)
        out.push_back(f.name);
    return out;
}

// Three versions: "kept" never changes, "edited" changes each time, "dropped" goes in v2,
// "back" leaves in v2 and returns in v3, "brief" exists only in v2.
TEST_F(RepositoryTest, ChangesSinceADateCoverEverythingMissed)
{
    const std::string big = RandomBytes(100000, 1);
    for (int v = 1; v <= 3; ++v) {
        const fs::path dir = m_root / ("v" + std::to_string(v));
        WriteFile(dir / "kept.txt", "same\n");
        std::string edited = big;
        edited[static_cast<std::size_t>(v) * 1000] ^= 0x7f;
        WriteFile(dir / "sub dir/edited.bin", edited);
        if (v == 1)
            WriteFile(dir / "dropped.txt", "bye\n");
        if (v != 2)
            WriteFile(dir / "back.txt", "again\n");
        if (v == 2)
            WriteFile(dir / "brief.txt", "only in two\n");
        const PublishResult r = Publish(dir);
        EXPECT_EQ(r.version, v);
        EXPECT_FALSE(r.unchanged);
    }
    const auto loaded = m_repo.LoadApplication("game");
    ASSERT_TRUE(loaded.Ok()) << loaded.Message();
    const AppIndex& index = loaded.Value();
    ASSERT_EQ(index.Versions().size(), 3u);
    const double d1 = index.Versions()[0].date, d2 = index.Versions()[1].date, d3 = index.Versions()[2].date;
    ASSERT_LT(d1, d2);
    ASSERT_LT(d2, d3);

    const struct
    {
        const char* name;
        double date;
        std::vector<std::string> changed, deleted;
    } cases[] = {
        {"nothing held (0)", 0, {"back.txt", "kept.txt", "sub dir/edited.bin"}, {"brief.txt", "dropped.txt"}},
        {"before the first version",
         d1 - 5,
         {"back.txt", "kept.txt", "sub dir/edited.bin"},
         {"brief.txt", "dropped.txt"}},
        {"holding version 1", d1, {"sub dir/edited.bin"}, {"brief.txt", "dropped.txt"}},
        {"between versions 1 and 2", (d1 + d2) / 2, {"sub dir/edited.bin"}, {"brief.txt", "dropped.txt"}},
        {"holding version 2", d2, {"back.txt", "sub dir/edited.bin"}, {"brief.txt"}},
        {"holding version 3", d3, {}, {}},
        {"later than every version", d3 + 100, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Changes ch = index.ChangesSince(c.date);
        EXPECT_EQ(Names(ch.changed), c.changed);
        EXPECT_EQ(ch.deleted, c.deleted);
    }

    // Patches from both older contents of the edited file to its newest one, each a payload of
    // the new hash followed by a patch.
    const FileRecord* current = index.FindCurrent("sub dir/edited.bin");
    ASSERT_NE(current, nullptr);
    const std::vector<FileRecord> older = index.OlderContents("sub dir/edited.bin");
    ASSERT_EQ(older.size(), 2u);
    for (const FileRecord& old : older) {
        std::ifstream in(m_repo.PatchPath("game", old.object, current->object), std::ios::binary);
        const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A payload is 4 bytes of wire hash, then the 8-byte "BSDIFF40" magic and the patch
        // itself; with one byte changed in 100000 it must stay under 2000 bytes.
        ASSERT_GT(payload.size(), 40u);
        EXPECT_LT(payload.size(), 2000u);
        EXPECT_EQ(autopatcher::HashFromWire(
                      autopatcher::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), 4)),
                  current->hash);
        EXPECT_EQ(payload.substr(4, 8), "BSDIFF40");
    }
}

// An install folder published as it stands leaves out the launcher's state folder at its top,
// which every client refuses to write; the same name deeper down is an ordinary folder.
TEST(TreeScanTest, TheLaunchersStateFolderIsLeftOut)
{
    const struct
    {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> published;
    } trees[] = {
        {"state folder at the top",
         {".launcher/aria2.secret", ".launcher/locks/launcher.lock", "game.exe"},
         {"game.exe"}},
        {"a file of that name at the top", {".launcher", "game.exe"}, {"game.exe"}},
        {"similar names",
         {".launcher2/a.txt", ".launcherx", "data/.launcher/b.txt"},
         {".launcher2/a.txt", ".launcherx", "data/.launcher/b.txt"}},
    };
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        ScopedInstallDir tempDir("repository");
        ASSERT_TRUE(tempDir.IsValid());
        const fs::path dir = tempDir.Path();
        for (const std::string& file : tree.files)
            WriteFile(dir / file, file);
        const auto walked = TreeScan::Walk(dir.string());
        ASSERT_TRUE(walked.Ok()) << walked.Message();
        std::vector<std::string> names;
        for (const ScannedFile& file : walked.Value())
            names.push_back(file.record.name);
        EXPECT_EQ(names, tree.published);
    }
}

TEST_F(RepositoryTest, RepublishingTheSameTreeAddsNoVersion)
{
    const fs::path dir = m_root / "tree";
    WriteFile(dir / "a.txt", "a\n");
    // Publishing the same tree again returns unchanged and keeps version number 1 rather than
    // adding version 2.
    EXPECT_EQ(Publish(dir).version, 1);
    const PublishResult again = Publish(dir);
    EXPECT_TRUE(again.unchanged);
    EXPECT_EQ(again.version, 1);
    // The published directory may go away: the repository holds its own copies.
    fs::remove_all(dir);
    const auto loaded = m_repo.LoadApplication("game");
    ASSERT_TRUE(loaded.Ok()) << loaded.Message();
    const AppIndex& index = loaded.Value();
    std::ifstream in(m_repo.ObjectPath("game", index.FindCurrent("a.txt")->object));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "a");
}

TEST_F(RepositoryTest, SmallOldContentGetsAPatchOnlyWhenTheNewOneCompresses)
{
    // An old content under 1/16 of the new one is patched from only when the patch can pay by
    // compression; random new bytes are sent whole without a (slow, useless) patch attempt.
    std::string lines;
    for (int i = 0; lines.size() < 200000; ++i)
        lines += "line " + std::to_string(i % 97) + " of a growing text file\n";
    const struct
    {
        const char* name;
        std::string next;
        bool patched;
    } cases[] = {
        {"compressible", lines, true},
        {"random", RandomBytes(200000, 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_root / c.name;
        const std::string file = std::string(c.name) + ".dat";
        // Each case uses its own folder and file name in the same application, so the
        // older-content check sees only that file's single previous content.
        WriteFile(dir / file, RandomBytes(1000, 3));
        Publish(dir);
        WriteFile(dir / file, c.next);
        const PublishResult r = Publish(dir);
        EXPECT_EQ(r.patches, c.patched ? 1u : 0u);
        const auto loaded = m_repo.LoadApplication("game");
        ASSERT_TRUE(loaded.Ok()) << loaded.Message();
        const AppIndex& index = loaded.Value();
        const FileRecord* current = index.FindCurrent(file);
        ASSERT_NE(current, nullptr);
        const std::vector<FileRecord> older = index.OlderContents(file);
        ASSERT_EQ(older.size(), 1u);
        const fs::path patch = m_repo.PatchPath("game", older[0].object, current->object);
        EXPECT_EQ(fs::exists(patch), c.patched);
        if (c.patched) {
            // A patch that was built must come to less than a quarter of the new content, here
            // under 50000 bytes.
            EXPECT_LT(fs::file_size(patch), c.next.size() / 4);
        }
    }
}

TEST_F(RepositoryTest, BadPublicationsAreRefusedWhole)
{
    // A file name that holds a backslash, which the publication of "slash" must refuse.
    WriteFile(m_root / "slash/a\\b.txt", "x");
    WriteFile(m_root / "ok/a.txt", "x");
    WriteFile(m_root / "notrepo/file", "x");
    WriteFile(m_root / "plainfile", "x");
    const struct
    {
        const char* name;
        std::string repo, app, dir, message;
    } cases[] = {
        {"missing directory", "repo", "game", "nowhere", "not a directory"},
        {"backslash in a name", "repo", "game", "slash", "cannot be published"},
        {"empty application name", "repo", "", "ok", "application name"},
        {"control character in the name", "repo", "ga\nme", "ok", "control characters"},
        {"repository over another directory", "notrepo", "game", "ok", "not an autopatch repository"},
        {"repository over a file", "plainfile", "game", "ok", "not an autopatch repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Repository for each case; when Open fails, its failure becomes the result, so
        // both opening and publishing errors are checked by message.
        Repository repo;
        const platform::Status opened = repo.Open((m_root / c.repo).string(), true);
        const platform::Result<PublishResult> published =
            opened ? repo.Publish(c.app, (m_root / c.dir).string()) : opened.Failure();
        ASSERT_FALSE(published.Ok());
        EXPECT_NE(published.Message().find(c.message), std::string::npos) << published.Message();
    }
    const auto unknown = m_repo.LoadApplication("game");
    ASSERT_FALSE(unknown.Ok());
    EXPECT_NE(unknown.Message().find("unknown application"), std::string::npos);
}

// A publisher killed while it stores a version leaves the previous one served, every stored
// content whole under its name, and the next publication completes.
TEST_F(RepositoryTest, PublisherKilledMidPublicationLeavesTheLastVersion)
{
    const fs::path v1 = m_root / "v1", v2 = m_root / "v2";
    WriteFile(v1 / "a.txt", "first\n");
    // The second version adds 1500 small files and a large one, so publishing it takes long enough
    // to be caught while objects are still staged as .tmp files.
    WriteFile(v1 / "big.bin", RandomBytes(300000, 1));
    Publish(v1);
    WriteFile(v2 / "a.txt", "second\n");
    WriteFile(v2 / "big.bin", RandomBytes(300000, 2));
    for (int i = 0; i < 1500; ++i)
        WriteFile(v2 / ("many/" + std::to_string(i)), RandomBytes(2048, static_cast<unsigned>(i)));
    // The objects folder is taken as the parent of the object path for a made-up name, so any name
    // would do here.
    const fs::path objects = fs::path(m_repo.ObjectPath("game", "x")).parent_path();
    auto staging = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".tmp")
                return true;
        return false;
    };

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, exec replaces the process with the publisher; _exit(127) is reached only if
    // exec fails, and it skips the test process's cleanup.
    if (pid == 0) {
        ::execl("bin/autopatch", "autopatch", "publish", "--repo", (m_root / "repo").c_str(), "--app", "game",
                v2.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    bool seen = false;
    // Polls every 500 microseconds, up to about 10 seconds in all, until a .tmp file shows up;
    // waitpid with WNOHANG returns 0 while the child is still running, so an earlier exit fails
    // the test.
    for (int i = 0; i < 20000 && !(seen = staging()); ++i) {
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the publisher ended before it stored anything";
        ::usleep(500);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(seen);

    auto loaded = m_repo.LoadApplication("game");
    ASSERT_TRUE(loaded.Ok()) << loaded.Message();
    ASSERT_EQ(loaded.Value().Versions().size(), 1u);
    EXPECT_EQ(clienttest::ReadFile(m_repo.ObjectPath("game", loaded.Value().FindCurrent("a.txt")->object)),
              "first\n");
    // Every finished object must hash to its own file name: the kill may leave .tmp files behind
    // but no half-written object under a real name.
    for (const auto& entry : fs::directory_iterator(objects)) {
        if (entry.path().extension() == ".tmp")
            continue;
        // The test treats the object's digest as content-addressed, comparing its object name with
        // the file name.
        const auto digest = TreeScan::Digest(entry.path().string(), -1);
        ASSERT_TRUE(digest.Ok()) << digest.Message();
        EXPECT_EQ(digest.Value().object, entry.path().filename().string());
    }

    EXPECT_EQ(Publish(v2).version, 2);
    loaded = m_repo.LoadApplication("game");
    ASSERT_TRUE(loaded.Ok()) << loaded.Message();
    for (const char* name : {"a.txt", "big.bin", "many/1499"})
        EXPECT_EQ(clienttest::ReadFile(m_repo.ObjectPath("game", loaded.Value().FindCurrent(name)->object)),
                  clienttest::ReadFile((v2 / name).string()))
            << name;
    // A publication that completes leaves no staging file behind, not even those from the killed
    // run.
    EXPECT_FALSE(staging());
}

TEST(AppIndexTest, DamagedIndexIsAnErrorNotAGuess)
{
    const ScopedInstallDir temp("apindex");
    ASSERT_TRUE(temp.IsValid());
    const fs::path path = temp.Path("index");
    // Each text breaks the index format in one way, and loading it must fail with a message rather
    // than return a partly filled index.
    const struct
    {
        const char* name;
        std::string text;
    } cases[] = {
        {"not an index", "hello\n"},
        {"file before any version",
         "autopatch-index 1\nfile a 0000000000000000000000000000000000000000000000000000000000000000 "
         "00000000 0\n"},
        {"short object name", "autopatch-index 1\nversion 1 100\nfile a 00 00000000 0\n"},
        {"dates going back", "autopatch-index 1\nversion 1 100\nversion 2 50\n"},
        {"bad escape", "autopatch-index 1\nversion 1 100\nfile a%2 "
                       "0000000000000000000000000000000000000000000000000000000000000000 00000000 0\n"},
        {"unknown line", "autopatch-index 1\nsomething\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream truncates the file, writes the text and is closed at the end of the
        // statement, so Load sees the whole text.
        std::ofstream(path) << c.text;
        AppIndex index;
        const platform::Status loaded = index.Load(path.string());
        ASSERT_FALSE(loaded.Ok());
        EXPECT_FALSE(loaded.Message().empty());
    }
    // Names with spaces, percent signs and non-ASCII bytes survive a save and a load.
    AppIndex index;
    // Names with spaces, a percent sign, and bytes that are not UTF-8 after a UTF-8 folder name
    // must be written and read back to the same records.
    index.Add(VersionRecord{1,
                            100,
                            {{"dir/my file%.txt", std::string(64, 'a'), 1, 2},
                             {"数据/\xb2\xe2.bin", std::string(64, 'b'), 3, 4}}});
    const platform::Status saved = index.Save(path.string());
    ASSERT_TRUE(saved.Ok()) << saved.Message();
    AppIndex back;
    const platform::Status loaded = back.Load(path.string());
    ASSERT_TRUE(loaded.Ok()) << loaded.Message();
    ASSERT_EQ(back.Versions().size(), 1u);
    EXPECT_EQ(back.Versions()[0].files, index.Versions()[0].files);
}

// The program's command lines: a bad one is one line on standard error and a non-zero exit.
TEST(AutopatchProgram, BadCommandLinesFailWithOneLine)
{
    const struct
    {
        const char* name;
        std::string args;
        std::string message;
    } cases[] = {
        {"no repository", "publish --app game .", "usage: autopatch publish"},
        {"unknown option", "publish --repo r --app game --frobnicate .", "unexpected argument"},
        {"port out of range", "serve --repo r --port 70000", "bad port"},
        {"port not a number", "serve --repo r --port http", "bad port"},
        {"host name instead of address", "serve --repo /nonexistent-repo --port 5000 --host localhost",
         "not an IPv4 address"},
        {"missing repository", "serve --repo /nonexistent-repo --port 5000", "not an autopatch repository"},
        {"unknown command", "frob", "unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of redirections sends standard error into the captured output and standard
        // output to /dev/null, so only the error line is checked.
        const std::string cmd = "bin/autopatch " + c.args + " 2>&1 >/dev/null";
        std::string out;
        const int status = RunShell(cmd, &out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Requires the message to end its line; the test does not count how many lines there are.
        EXPECT_NE(out.find('\n'), std::string::npos);
    }
}

} // namespace

/*
 * Tests HashCache, which maps a relative name plus a file's stamps (device, inode, size, mtime and
 * ctime in nanoseconds) to a content hash. It is loaded and saved under the install's .launcher
 * folder and consulted by InstallTree::Inspect; HashedBytes counts what had to be read instead.
 * The cases cover: exact stamp matching; fresh runs after a file or the cache file was changed;
 * re-reading of recent entries at save; DropUnseen; removal of stale temporaries; hand-built cache
 * files whose checksum holds but whose body lies; and Resolve keeping the state folder out of
 * reach.
 */
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ScopedInstallDir.h"
#include "autopatcher/client/HashCache.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/wire/StreamHasher.h"

using namespace autopatcher;

namespace {

using namespace clienttest;
namespace fs = std::filesystem;

std::uint32_t HashOf(const std::string& content)
{
    return StreamHasher::Hash(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

// lstat gives the link's own stamps rather than its target's.
HashCache::Stamp StampOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return HashCache::Stamp::Of(st);
}

// Sets access and modification time to the same value; flag 0 follows a final symlink.
void SetMtime(const std::string& path, const timespec& mtime)
{
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

timespec MtimeOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

TEST(HashCache, AnswersOnlyWhenEveryStampMatches)
{
    // Device 11, inode 22, size 33 and two nanosecond times. Each row moves one field by one unit,
    // and only the unchanged probe may get 0xfeedbeef back.
    const HashCache::Stamp base{11, 22, 33, 1'700'000'000'123'456'789, 1'700'000'001'987'654'321};
    const struct
    {
        const char* name;
        std::function<void(HashCache::Stamp&)> change;
        bool answers;
    } rows[] = {
        {"all_equal", [](HashCache::Stamp&) {}, true},
        {"other_device", [](HashCache::Stamp& s) { ++s.device; }, false},
        {"other_inode", [](HashCache::Stamp& s) { ++s.inode; }, false},
        {"other_size", [](HashCache::Stamp& s) { --s.size; }, false},
        {"mtime_one_nanosecond_later", [](HashCache::Stamp& s) { ++s.mtimeNs; }, false},
        {"ctime_one_nanosecond_earlier", [](HashCache::Stamp& s) { --s.ctimeNs; }, false},
    };
    HashCache cache;
    // The root names no real folder; this cache stays in memory and is only searched.
    cache.Reset("/nowhere");
    cache.Store("bin/game.dat", base, 0xfeedbeef);
    for (const auto& row : rows) {
        HashCache::Stamp probe = base;
        row.change(probe);
        const auto found = cache.Find("bin/game.dat", probe);
        EXPECT_EQ(found.has_value(), row.answers) << row.name;
        if (found) {
            EXPECT_EQ(*found, 0xfeedbeefu) << row.name;
        }
    }
    // A name never stored gets no answer, even with matching stamps.
    EXPECT_FALSE(cache.Find("bin/other.dat", base).has_value());
}

// One run hashes a file and saves the cache; something happens to the file or to the cache; the
// next run must give the file's true hash, from the cache only when nothing about it changed.
struct AfterSaveCase
{
    const char* name;
    std::function<void(ScopedInstallDir& dir, const std::string& file)> change;
    bool fromCache;
};

void PrintTo(const AfterSaveCase& c, std::ostream* os)
{
    *os << c.name;
}

class HashCacheAcrossRuns : public ::testing::TestWithParam<AfterSaveCase>
{
};

// 200,000 random bytes from seed 5; kOther uses seed 6.
const std::string kContent = RandomBytes(200'000, 5);
const std::string kOther = RandomBytes(200'000, 6); // same size, other bytes

// Truncating and rewriting keeps the inode and the size, and the old mtime is put back. Only ctime
// moves, and that alone must make the cache miss.
void Overwrite(const std::string& file, const std::string& content)
{
    const timespec kept = MtimeOf(file);
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    WriteFile(file, content);
    SetMtime(file, kept);
}

// The rename brings a new inode with the old size and mtime.
void ReplaceByRename(const std::string& file, const std::string& content)
{
    const timespec kept = MtimeOf(file);
    WriteFile(file + ".new", content);
    SetMtime(file + ".new", kept);
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
}

std::string CacheFile(const ScopedInstallDir& dir)
{
    return dir.Path(std::string(".launcher/") + HashCache::kFileName).string();
}

void EditCache(const ScopedInstallDir& dir, const std::function<void(std::string&)>& edit)
{
    // The non-empty check proves the first run saved a cache before it is edited.
    std::string bytes = ReadFile(CacheFile(dir));
    ASSERT_FALSE(bytes.empty());
    edit(bytes);
    WriteFile(CacheFile(dir), bytes);
}

// A cache made in another folder that claims this folder's file, stamps and all, with a wrong hash.
void CopyCacheFromAnotherFolder(ScopedInstallDir& dir, const std::string& file)
{
    ScopedInstallDir other("elsewhere");
    ASSERT_TRUE(other.IsValid());
    HashCache forged;
    // Reset to the other folder, so the saved file records that root while holding this file's
    // stamps and a hash with its low bit flipped. Accepting it would give a wrong hash.
    forged.Reset(other.Path().string());
    forged.Store("game.dat", StampOf(file), HashOf(kContent) ^ 1);
    ASSERT_TRUE(forged.Save().Ok());
    WriteFile(CacheFile(dir), ReadFile(CacheFile(other)));
}

TEST_P(HashCacheAcrossRuns, GivesTheTrueHashAndReadsOnlyWhatChanged)
{
    const AfterSaveCase& c = GetParam();
    ScopedInstallDir dir("hashcache");
    ASSERT_TRUE(dir.IsValid());
    const std::string file = dir.Write("game.dat", kContent).string();
    // A time well in the past, so the stamps are not fresh and the first save keeps the entry
    // without reading the file again.
    SetMtime(file, {1'600'000'000, 123'456'789});
    {
        // Inside a block, so the first run's tree and cache are gone before the change is applied.
        InstallTree tree;
        ASSERT_TRUE(tree.Open(dir.Path().string()).Ok());
        HashCache cache;
        cache.Load(tree.Root());
        tree.UseCache(&cache);
        const auto first = tree.Inspect(file);
        ASSERT_TRUE(first.Ok());
        EXPECT_EQ(first.Value().hash, HashOf(kContent));
        const platform::Status saved = cache.Save();
        ASSERT_TRUE(saved.Ok()) << saved.Message();
    }

    c.change(dir, file);

    InstallTree tree;
    ASSERT_TRUE(tree.Open(dir.Path().string()).Ok());
    HashCache cache;
    cache.Load(tree.Root());
    tree.UseCache(&cache);
    const auto again = tree.Inspect(file);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(again.Value().hash, HashOf(ReadFile(file)));
    EXPECT_EQ(again.Value().size, kContent.size());
    // 0 bytes read when the hash came from the cache, otherwise the whole 200,000. LoadProblem
    // explains a refused cache file.
    EXPECT_EQ(cache.HashedBytes(), c.fromCache ? 0u : kContent.size()) << cache.LoadProblem();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashCacheAcrossRuns,
    ::testing::Values(
        AfterSaveCase{"unchanged", [](ScopedInstallDir&, const std::string&) {}, true},
        AfterSaveCase{"touched",
                      [](ScopedInstallDir&, const std::string& file) {
                          // 100 seconds later than the saved mtime.
                          SetMtime(file, {1'600'000'100, 0});
                      },
                      false},
        AfterSaveCase{"truncated_and_restored_to_same_size_and_mtime",
                      [](ScopedInstallDir&, const std::string& file) { Overwrite(file, kOther); }, false},
        AfterSaveCase{"replaced_by_rename_with_same_size_and_mtime",
                      [](ScopedInstallDir&, const std::string& file) { ReplaceByRename(file, kOther); },
                      false},
        AfterSaveCase{"cache_damaged",
                      [](ScopedInstallDir& dir, const std::string&) {
                          // Flips bit 0x40 of the middle byte, so the stored checksum no longer
                          // matches.
                          EditCache(dir, [](std::string& b) { b[b.size() / 2] ^= 0x40; });
                      },
                      false},
        AfterSaveCase{"cache_truncated",
                      [](ScopedInstallDir& dir, const std::string&) {
                          // Cutting 7 bytes leaves the checksum incomplete.
                          EditCache(dir, [](std::string& b) { b.resize(b.size() - 7); });
                      },
                      false},
        AfterSaveCase{"cache_empty",
                      [](ScopedInstallDir& dir, const std::string&) {
                          EditCache(dir, [](std::string& b) { b.clear(); });
                      },
                      false},
        AfterSaveCase{"cache_of_another_program",
                      [](ScopedInstallDir& dir, const std::string&) {
                          EditCache(dir, [](std::string& b) {
                              // A foreign header followed by filler of the old length.
                              b = "\x89PNG\r\n\x1a\n" + std::string(b.size(), 'x');
                          });
                      },
                      false},
        AfterSaveCase{"cache_copied_from_another_folder", CopyCacheFromAnotherFolder, false}),
    [](const ::testing::TestParamInfo<AfterSaveCase>& row) { return std::string(row.param.name); });

TEST(HashCache, RecentEntriesThatWereReadAreReadAgainBeforeTheyAreSaved)
{
    // Stamps this fresh cannot vouch for content that was read: the save reads such a file once
    // more and keeps its entry only when it still matches. Content the program wrote itself is
    // not read back (a large download would cost a second pass).
    const struct
    {
        const char* name;
        bool written; // Remember (written here) rather than a hash read from the file
        std::uint32_t claimed;
        bool kept;
        std::uint64_t readBytes;
    } rows[] = {
        {"read, wrong hash", false, HashOf(kOther), false, kContent.size()},
        {"read, right hash", false, HashOf(kContent), true, kContent.size()},
        {"written here", true, HashOf(kContent), true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedInstallDir dir("hashcache");
        ASSERT_TRUE(dir.IsValid());
        // Just written, so the file's stamps are fresh when it is saved.
        const std::string file = dir.Write("fresh.dat", kContent).string();
        HashCache cache;
        cache.Reset(dir.Path().string());
        if (row.written)
            cache.Remember("fresh.dat", row.claimed);
        else
            cache.Store("fresh.dat", StampOf(file), row.claimed);
        ASSERT_TRUE(cache.Save().Ok());
        // A stored entry costs one more read of 200,000 bytes at save; a remembered one costs
        // none.
        EXPECT_EQ(cache.HashedBytes(), row.readBytes);
        // The save drops the entry with the wrong hash and keeps the right one. The remembered
        // entry is found under the file's current stamps.
        EXPECT_EQ(cache.Find("fresh.dat", StampOf(file)).has_value(), row.kept);
    }
}

// What a save keeps of files the run did not look at: a run over the whole list drops them (the
// files are gone from the application or the folder), a run over changes only keeps them.
TEST(HashCache, ASaveAfterTheWholeListKeepsOnlyWhatWasLookedAt)
{
    const struct
    {
        const char* name;
        bool removeB;   // b.dat deleted from the folder before the second run
        bool wholeList; // the second run looked at every listed file
        bool bKept;
    } rows[] = {
        {"whole list, both files there", false, true, true},
        {"whole list, b gone", true, true, false},
        {"changes only, b gone", true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedInstallDir dir("hashcache");
        ASSERT_TRUE(dir.IsValid());
        const std::string a = dir.Write("a.dat", kContent).string();
        const std::string b = dir.Write("sub/b.dat", kOther).string();
        // Old mtimes keep both entries clear of the freshness check at save.
        SetMtime(a, {1'600'000'000, 0});
        SetMtime(b, {1'600'000'000, 0});
        // b's stamps are taken before any deletion, so the final lookup asks with what the cache
        // saved.
        const HashCache::Stamp stampB = StampOf(b);
        const auto run = [&](bool lookAtB, bool wholeList) {
            InstallTree tree;
            ASSERT_TRUE(tree.Open(dir.Path().string()).Ok());
            HashCache cache;
            cache.Load(tree.Root());
            ASSERT_EQ(cache.LoadProblem(), "");
            tree.UseCache(&cache);
            ASSERT_TRUE(tree.Inspect(a).Ok());
            if (lookAtB) {
                ASSERT_TRUE(tree.Inspect(b).Ok());
            }
            // DropUnseen removes entries this run did not inspect. A changes-only run skips it, so
            // entries for files it never looked at survive.
            if (wholeList)
                cache.DropUnseen();
            ASSERT_TRUE(cache.Save().Ok());
        };
        ASSERT_NO_FATAL_FAILURE(run(true, true));
        if (row.removeB) {
            ASSERT_EQ(::unlink(b.c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(run(!row.removeB, row.wholeList));

        HashCache after;
        after.Load(dir.Path().string());
        EXPECT_TRUE(after.Find("a.dat", StampOf(a)).has_value());
        EXPECT_EQ(after.Find("sub/b.dat", stampB).has_value(), row.bKept);
        // Size counts the entries that were kept.
        EXPECT_EQ(after.Size(), row.bKept ? 2u : 1u);
    }
}

// A save cut short by a crash leaves its temporary file in the state folder; the next load or save
// removes it once it is old enough not to be another process's save going on, and nothing else.
TEST(HashCache, StaleTemporariesOfTheCacheAreRemoved)
{
    // The cache's temporaries are "." + kFileName + ".part-" plus a suffix. The rows show that six
    // characters such as "Ab12Cd" match and five do not.
    const std::string ours = std::string(".") + HashCache::kFileName + ".part-";
    const struct
    {
        const char* name;
        std::string file;
        bool directory;
        bool old;
        bool bySave; // otherwise by a load
        bool removed;
    } rows[] = {
        {"an old temporary, by a load", ours + "Ab12Cd", false, true, false, true},
        {"an old temporary, by a save", ours + "Zz9yX8", false, true, true, true},
        {"a fresh temporary: perhaps a save going on", ours + "Ab12Cd", false, false, false, false},
        {"another file's temporary", ".aria2.session.part-Ab12Cd", false, true, false, false},
        {"not of the temporary form", ours + "Ab12C", false, true, true, false},
        {"a folder of that name", ours + "Ab12Cd", true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedInstallDir dir("hashcache");
        ASSERT_TRUE(dir.IsValid());
        const std::string file = dir.Write("a.dat", kContent).string();
        SetMtime(file, {1'600'000'000, 0});
        const fs::path temporary = dir.Path(".launcher") / row.file;
        const auto leave = [&] {
            if (row.directory) {
                fs::create_directories(temporary);
            } else {
                ASSERT_FALSE(dir.Write(temporary, "half a cache").empty());
            }
            if (row.old) {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                // Backdated five seconds beyond kStaleTemporary, whose count is subtracted from
                // whole seconds.
                SetMtime(temporary.string(), {now.tv_sec - HashCache::kStaleTemporary.count() - 5, 0});
            }
        };
        HashCache cache;
        // For a load, the leftover exists before Load runs.
        if (!row.bySave) {
            ASSERT_NO_FATAL_FAILURE(leave());
        }
        cache.Load(dir.Path().string());
        // For a save, the leftover appears only after Load, so only Save can remove it. The cache
        // file must still be written.
        if (row.bySave) {
            ASSERT_NO_FATAL_FAILURE(leave());
            cache.Store("a.dat", StampOf(file), HashOf(kContent));
            ASSERT_TRUE(cache.Save().Ok());
            EXPECT_TRUE(fs::exists(dir.Path(".launcher") / HashCache::kFileName));
        }
        EXPECT_EQ(fs::exists(temporary), !row.removed);
    }
}

// Cache files with a valid checksum around a body that lies: the reader keeps to its bounds and
// trusts nothing. The first row, well formed, shows the builder writes what the reader expects.
struct CacheBody
{
    // The defaults describe one well-formed entry for "game.dat".
    std::uint32_t version = 1;
    std::string root;        // empty: the folder's own
    std::uint64_t count = 1; // entries announced
    std::uint16_t nameLength = 8;
    std::string name = "game.dat";
    std::string trailing;
};

// Little-endian, low byte first: Put(out, 0x0102, 2) appends 0x02, then 0x01.
void Put(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * i));
}

// Magic, 4-byte version, the root folder's device and inode, 4-byte root-name length and name,
// 8-byte entry count. Then one entry: 2-byte name length, name, five 8-byte stamp fields, a 4-byte
// hash, any trailing bytes, and a SHA-256 of everything before it.
std::string BuildCache(const CacheBody& body, const std::string& root, const HashCache::Stamp& fileStamp)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(root.c_str(), &st), 0);
    const std::string rootName = body.root.empty() ? root : body.root;
    std::string out = "LNCHHASH";
    Put(out, body.version, 4);
    Put(out, st.st_dev, 8);
    Put(out, st.st_ino, 8);
    Put(out, rootName.size(), 4);
    out += rootName;
    Put(out, body.count, 8);
    Put(out, body.nameLength, 2);
    out += body.name;
    Put(out, fileStamp.device, 8);
    Put(out, fileStamp.inode, 8);
    Put(out, fileStamp.size, 8);
    Put(out, static_cast<std::uint64_t>(fileStamp.mtimeNs), 8);
    Put(out, static_cast<std::uint64_t>(fileStamp.ctimeNs), 8);
    Put(out, 0x12345678, 4);
    out += body.trailing;
    unsigned char md[32];
    unsigned int mdLength = 0;
    // The digest covers the finished body, so every row passes the checksum and only the body's
    // own bounds can refuse it.
    EXPECT_EQ(EVP_Digest(out.data(), out.size(), md, &mdLength, EVP_sha256(), nullptr), 1);
    out.append(reinterpret_cast<const char*>(md), mdLength);
    return out;
}

TEST(HashCache, BodiesThatLieBehindAGoodChecksumAreRefused)
{
    const struct
    {
        const char* name;
        std::function<void(CacheBody&)> lie;
        bool usable;
    } rows[] = {
        {"well_formed", [](CacheBody&) {}, true},
        {"another_version", [](CacheBody& b) { b.version = 2; }, false},
        {"another_root", [](CacheBody& b) { b.root = "/elsewhere"; }, false},
        {"more_entries_announced_than_present", [](CacheBody& b) { b.count = 2; }, false},
        {"entry_count_beyond_any_bound", [](CacheBody& b) { b.count = ~0ull; }, false},
        {"name_length_past_the_end", [](CacheBody& b) { b.nameLength = 0xffff; }, false},
        {"empty_name",
         [](CacheBody& b) {
             b.nameLength = 0;
             b.name.clear();
         },
         false},
        {"bytes_after_the_last_entry", [](CacheBody& b) { b.trailing = "x"; }, false},
    };
    for (const auto& row : rows) {
        ScopedInstallDir dir("hashcache");
        ASSERT_TRUE(dir.IsValid());
        const std::string file = dir.Write("game.dat", "content").string();
        const HashCache::Stamp stamp = StampOf(file);
        CacheBody body;
        row.lie(body);
        dir.Write(std::string(".launcher/") + HashCache::kFileName,
                  BuildCache(body, dir.Path().string(), stamp));
        HashCache cache;
        cache.Load(dir.Path().string());
        EXPECT_EQ(cache.Find("game.dat", stamp).has_value(), row.usable) << row.name;
        // A refused file must say why, and a usable one must load with no problem recorded.
        EXPECT_EQ(cache.LoadProblem().empty(), row.usable) << row.name << ": " << cache.LoadProblem();
    }
}

TEST(InstallTree, NeverHandsOutTheLaunchersStateFolder)
{
    ScopedInstallDir dir("hashcache");
    ASSERT_TRUE(dir.IsValid());
    InstallTree tree;
    ASSERT_TRUE(tree.Open(dir.Path().string()).Ok());
    const struct
    {
        const char* name;
        bool allowed;
    } rows[] = {
        {".launcher", false},      {".launcher/hashes.cache", false}, {".launcher/sub/aria2.secret", false},
        {".launcherx/file", true}, {"data/.launcher/file", true},     {"launcher.ini", true},
    };
    // Only a first component of exactly ".launcher" is refused. Similar names, and the same name
    // deeper in the tree, resolve.
    for (const auto& row : rows)
        EXPECT_EQ(tree.Resolve(row.name).Ok(), row.allowed) << row.name;
}

} // namespace

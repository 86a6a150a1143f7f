/*
 * Checks that BsDiff patches rebuild the new bytes and match what established tools make. Each
 * patch is applied by the system bspatch through a shell, working on files in a scratch folder,
 * and also by PatchApplier, whose callbacks read the old bytes from memory and gather the output.
 * Windowed patches made with small windows must be identical whether the next windows are sorted
 * ahead or in turn, and identical again when made from files through CreateFromFiles.
 * WindowPipeline::ChooseWindow is checked on its own. Where the old file fits one window, the
 * patch must equal bsdiff's own output and the patches captured from recorded sessions.
 */
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "CaptureReader.h"
#include "PatchInputs.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "autopatcher/diff/BsDiff.h"
#include "autopatcher/diff/WindowPipeline.h"
#include "autopatcher/patch/PatchApplier.h"
#include "autopatcher/wire/AutopatcherMessages.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using namespace patchinputs;

// The captures folder is given at build time by the AUTOPATCHER_CAPTURES macro; the recorded
// sessions and file trees are read from it.
const std::string kCaptures = AUTOPATCHER_CAPTURES;

Bytes ReadFile(const fs::path& p)
{
    const std::string bytes = ScopedInstallDir::ReadFile(p);
    return Bytes(bytes.begin(), bytes.end());
}

void WriteFile(const fs::path& p, const Bytes& b)
{
    ScopedInstallDir::WriteFile(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Applies a patch with Debian's bspatch, an implementation independent of ours.
bool ApplyWithBspatch(const Bytes& oldData, const Bytes& patch, Bytes& result)
{
    ScopedInstallDir dir("bsdiff-test");
    if (!dir.IsValid())
        return false;
    // The old bytes and the patch go into files named old and patch in a scratch folder; bspatch
    // writes new there, and that file is read back.
    WriteFile(dir.Path("old"), oldData);
    WriteFile(dir.Path("patch"), patch);
    const std::string cmd = "bspatch '" + dir.Path("old").string() + "' '" + dir.Path("new").string() +
                            "' '" + dir.Path("patch").string() + "' 2>/dev/null";
    // A nonzero exit, for instance when bspatch is absent or rejects the patch, returns false, and
    // the caller's ASSERT then fails the case.
    if (RunShell(cmd) != 0)
        return false;
    result = ReadFile(dir.Path("new"));
    return true;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(BsDiff, PatchesApplyToTheNewBytes)
{
    // A 200 000-byte random base gives the variants: three flipped bytes, 3000 bytes of 0x41
    // inserted at 777, the 40 000 bytes from 50 000 to 90 000 cut out, and a run of zeros with one
    // byte set.
    const Bytes base = Random(200000, 1);
    Bytes edited = base;
    for (std::size_t at : {10u, 5000u, 150000u})
        edited[at] ^= 0x5a;
    Bytes inserted = base;
    inserted.insert(inserted.begin() + 777, 3000, 0x41);
    Bytes cut(base.begin(), base.begin() + 50000);
    cut.insert(cut.end(), base.begin() + 90000, base.end());
    Bytes repetitive(100000, 0);
    Bytes repetitiveChanged = repetitive;
    repetitiveChanged[50000] = 1;

    const struct
    {
        const char* name;
        Bytes oldData, newData;
    } cases[] = {
        {"both empty", {}, {}},
        {"old empty", {}, Text("fresh content\n")},
        {"new empty", Text("old content\n"), {}},
        {"identical", base, base},
        {"a few bytes changed", base, edited},
        {"block inserted", base, inserted},
        {"block removed", base, cut},
        {"nothing shared", Random(70000, 2), Random(90000, 3)},
        {"text appended", Text("line one\nline two\n"), Text("line one\nline two\nline three\n")},
        {"one byte to one byte", Text("a"), Text("b")},
        {"runs of zeros", repetitive, repetitiveChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto created = BsDiff::Create(c.oldData, c.newData);
        ASSERT_TRUE(created.Ok()) << created.Message();
        const Bytes& patch = created.Value();
        // A BSDIFF40 patch starts with its 8-byte magic and three 8-byte lengths, so 32 bytes is
        // the least any patch can have, even when both files are empty.
        ASSERT_GE(patch.size(), 32u);
        EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
        Bytes result;
        ASSERT_TRUE(ApplyWithBspatch(c.oldData, patch, result));
        EXPECT_EQ(result, c.newData);
    }
    // A small edit of a large file gives a small patch.
    const auto patch = BsDiff::Create(base, edited);
    ASSERT_TRUE(patch.Ok()) << patch.Message();
    // Three flipped bytes in 200 000 must cost under 2000 bytes of patch, so the unchanged
    // stretches must be matched rather than stored.
    EXPECT_LT(patch.Value().size(), 2000u);
}

// Applies a patch with our own applier.
bool ApplyWithOurs(const Bytes& oldData, const Bytes& patch, Bytes& result)
{
    result.clear();
    // The applier gets the patch, the old file's size and two callbacks: one fills buffer with
    // length old bytes from offset, the other receives the output bytes in order; both return true
    // every time here.
    const auto applied = PatchApplier::Apply(
        patch, oldData.size(),
        [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            std::copy_n(oldData.begin() + static_cast<std::ptrdiff_t>(offset), length, buffer);
            return true;
        },
        [&](const std::uint8_t* data, std::size_t length) {
            result.insert(result.end(), data, data + length);
            return true;
        });
    return applied.Ok();
}

// Builds count identical text lines with one replaced at changedLine, so old and new differ only
// in where the odd line sits and share long periodic stretches.
Bytes Lines(std::size_t count, std::size_t changedLine)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == changedLine ? "this line was changed\n" : "name=value; the same line again and again\n";
    return Text(text);
}

// Small windows, so a file of a few hundred KiB crosses many of them.
constexpr BsDiffWindows kSmallWindows{16 * 1024, 8 * 1024};

// Copies the windows and sets only the sort-ahead mode, so two runs differ in that choice alone.
BsDiffWindows Sorting(BsDiffWindows windows, BsDiffWindows::SortAhead sortAhead)
{
    windows.sortAhead = sortAhead;
    return windows;
}

// Patches made from windows of the old file, from memory and from files alike, give the new file
// byte for byte through our applier and Debian's bspatch; a block moved anywhere is still found.
// Sorting the next windows ahead on other threads changes nothing in the patch, also where
// segments are short enough for a long match to skip one whole (the window sorted for it unused).
TEST(BsDiff, WindowedPatchesGiveTheNewFile)
{
    using Ahead = BsDiffWindows::SortAhead;
    // Sizes under which a long match can skip a whole segment, so a window sorted ahead may go
    // unused; Always and Never must still give the same patch.
    const BsDiffWindows skippable{4 * 1024, 12 * 1024};
    const std::size_t K = 1024;
    // The base is 200 KiB, so each case crosses many small windows; edited flips one byte every 15
    // KiB, starting at 100.
    const Bytes base = Random(200 * K, 21);
    Bytes edited = base;
    for (std::size_t at = 100; at < edited.size(); at += 15 * K)
        edited[at] ^= 0x33;
    Bytes zeros(200 * K, 0);
    Bytes zerosChanged = zeros;
    zerosChanged[70 * K] = 7;
    zerosChanged[150 * K] = 9;

    const struct
    {
        const char* name;
        Bytes oldData, newData;
        // About what bsdiff makes from the whole files, plus a tenth; 0: not checked.
        std::size_t maxPatchBytes;
    } cases[] = {
        {"identical", base, base, 220},
        {"a byte changed in every segment", base, edited, 270},
        {"grows across a window boundary", base,
         Join({Cut(base, 0, 16 * K - 2000), Random(5000, 22), Cut(base, 16 * K - 2000, 184 * K + 2000)}),
         6300},
        {"shrinks across a window boundary", base,
         Join({Cut(base, 0, 32 * K - 2500), Cut(base, 32 * K + 2500, 168 * K - 2500)}), 230},
        {"block moved from the start to the end", base,
         Join({Cut(base, 0, 10 * K), Cut(base, 30 * K, 170 * K), Cut(base, 10 * K, 20 * K)}), 240},
        {"block moved from the end to the start", base,
         Join({Cut(base, 170 * K, 20 * K), Cut(base, 0, 170 * K), Cut(base, 190 * K, 10 * K)}), 240},
        {"small block moved into another segment", base,
         Join({Cut(base, 0, 10 * K), Cut(base, 14 * K, 140 * K), Cut(base, 10 * K, 4 * K),
               Cut(base, 154 * K, 46 * K)}),
         240},
        {"halves swapped", base, Join({Cut(base, 100 * K, 100 * K), Cut(base, 0, 100 * K)}), 230},
        {"grows to three times its size", base, Join({base, Random(400 * K, 23)}), 0},
        {"shrinks to a tenth", base, Cut(base, 50 * K, 20 * K), 220},
        {"nothing shared", Random(100 * K, 24), Random(120 * K, 25), 0},
        {"old empty", {}, base, 0},
        {"new empty", base, {}, 100},
        {"old within one window", Cut(base, 0, 20 * K), base, 0},
        {"repeated lines, one changed", Lines(5000, 4000), Lines(5000, 1200), 260},
        {"zeros with a few changes", zeros, zerosChanged, 235},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The in-memory patch made in turn is the reference that every other route must equal byte
        // for byte.
        const auto inMemory = BsDiff::Create(c.oldData, c.newData, Sorting(kSmallWindows, Ahead::Never));
        ASSERT_TRUE(inMemory.Ok()) << inMemory.Message();
        const Bytes& patch = inMemory.Value();
        const auto sortedAhead = BsDiff::Create(c.oldData, c.newData, Sorting(kSmallWindows, Ahead::Always));
        ASSERT_TRUE(sortedAhead.Ok()) << sortedAhead.Message();
        EXPECT_EQ(sortedAhead.Value(), patch);
        const auto skipped = BsDiff::Create(c.oldData, c.newData, Sorting(skippable, Ahead::Always));
        const auto skippedInTurn = BsDiff::Create(c.oldData, c.newData, Sorting(skippable, Ahead::Never));
        ASSERT_TRUE(skipped.Ok() && skippedInTurn.Ok());
        EXPECT_EQ(skipped.Value(), skippedInTurn.Value());
        ScopedInstallDir dir("bsdiff-files");
        ASSERT_TRUE(dir.IsValid());
        WriteFile(dir.Path() / "old", c.oldData);
        WriteFile(dir.Path() / "new", c.newData);
        // The patch file is opened for writing and its descriptor passed to CreateFromFiles, which
        // writes the patch through it; the scratch folder also serves as its spool folder.
        const int fd = ::open((dir.Path() / "patch").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const auto fromFiles =
            BsDiff::CreateFromFiles(dir.Path() / "old", dir.Path() / "new", fd, dir.Path().string(),
                                    Sorting(kSmallWindows, Ahead::Always));
        ::close(fd);
        ASSERT_TRUE(fromFiles.Ok()) << fromFiles.Message();
        // Reading the patch back after the descriptor is closed checks that the file route wrote
        // the same bytes as the memory route.
        EXPECT_EQ(ReadFile(dir.Path() / "patch"), patch);

        Bytes ours, theirs;
        ASSERT_TRUE(ApplyWithOurs(c.oldData, patch, ours));
        EXPECT_EQ(ours, c.newData);
        ASSERT_TRUE(ApplyWithBspatch(c.oldData, patch, theirs));
        EXPECT_EQ(theirs, c.newData);
        // Cases with a bound of 0, where the patch must carry most of the new bytes, skip the size
        // check.
        if (c.maxPatchBytes > 0) {
            EXPECT_LE(patch.size(), c.maxPatchBytes);
        }
    }
}

// The file entry point refuses what it cannot read or write with a reason naming it.
TEST(BsDiff, FileEntryFailsWithAReason)
{
    ScopedInstallDir dir("bsdiff-files");
    ASSERT_TRUE(dir.IsValid());
    const std::string d = dir.Path().string();
    WriteFile(dir.Path() / "old", Random(5000, 31));
    WriteFile(dir.Path() / "new", Random(6000, 32));
    fs::create_directory(dir.Path() / "folder");
    const struct
    {
        const char* name;
        std::string oldPath, newPath, spool;
        bool readOnlyPatch;
        const char* reasonMentions;
    } cases[] = {
        {"old file missing", d + "/absent", d + "/new", d, false, "absent"},
        {"new file missing", d + "/old", d + "/absent", d, false, "absent"},
        {"old path a folder", d + "/folder", d + "/new", d, false, "folder"},
        {"spool folder missing", d + "/old", d + "/new", d + "/nowhere", false, "nowhere"},
        {"patch not writable", d + "/old", d + "/new", d, true, "write"},
    };
    for (const auto& c : cases) {
        const std::string patchPath = d + "/patch";
        // Each case starts from an empty patch file, so an earlier case's output cannot affect the
        // next.
        WriteFile(patchPath, {});
        // Opening the patch read-only makes every write to the descriptor fail, which gives the
        // case whose reason must mention write.
        const int fd = ::open(patchPath.c_str(), c.readOnlyPatch ? O_RDONLY : O_WRONLY);
        ASSERT_GE(fd, 0);
        const auto made = BsDiff::CreateFromFiles(c.oldPath, c.newPath, fd, c.spool);
        ::close(fd);
        ASSERT_FALSE(made.Ok()) << c.name;
        // The reason must contain the named path part, or the word write, so a caller can tell
        // which input failed.
        EXPECT_NE(made.Message().find(c.reasonMentions), std::string::npos)
            << c.name << ": " << made.Message();
    }
}

// A segment's window goes where most of its anchors point, the places it holds in its middle.
TEST(BsDiff, WindowGoesWhereMostAnchorsPoint)
{
    const struct
    {
        const char* name;
        std::vector<std::uint64_t> places;
        std::uint64_t oldSize;
        std::uint64_t start;
        std::size_t held;
    } cases[] = {
        {"no anchors", {}, 10000, 0, 0},
        {"one cluster, centred", {5000, 5100, 5200}, 10000, 4100, 3},
        {"the larger of two clusters", {1000, 1100, 7000, 7100, 7200}, 10000, 6100, 3},
        {"a cluster at the end stays inside the file", {9800, 9900}, 10000, 8000, 2},
        {"a cluster at the start", {10, 20}, 10000, 0, 2},
        {"a spread wider than the window", {500, 1000, 1999, 2600}, 10000, 249, 3},
        {"old file smaller than the window", {100, 200}, 1500, 0, 2},
    };
    for (const auto& c : cases) {
        std::size_t held = 0;
        // With a 2000-byte window, the rows set the start at the middle of the held places less
        // 1000, kept inside the file. For places 500, 1000 and 1999 the middle is 1249, which
        // gives 249 and leaves 2600 out. 9800 and 9900 would give 8850 but are held to 10 000 −
        // 2000 = 8000, and no anchors give 0 with none held.
        EXPECT_EQ(WindowPipeline::ChooseWindow(c.places, 2000, c.oldSize, held), c.start) << c.name;
        EXPECT_EQ(held, c.held) << c.name;
    }
}

// Made by Debian's bsdiff, from the same sources as bspatch.
bool MakeWithBsdiff(const Bytes& oldData, const Bytes& newData, Bytes& patch)
{
    ScopedInstallDir dir("bsdiff-test");
    if (!dir.IsValid())
        return false;
    // Same layout as the bspatch helper: old and new go into a scratch folder, bsdiff writes the
    // patch there, and it is read back only after a zero exit.
    WriteFile(dir.Path("old"), oldData);
    WriteFile(dir.Path("new"), newData);
    const std::string cmd = "bsdiff '" + dir.Path("old").string() + "' '" + dir.Path("new").string() + "' '" +
                            dir.Path("patch").string() + "' 2>/dev/null";
    if (RunShell(cmd) != 0)
        return false;
    patch = ReadFile(dir.Path("patch"));
    return true;
}

// Where the old file fits one window, a patch is the one bsdiff makes, byte for byte, also where
// bsdiff's match search misses the longest match (runs of one byte, a prefix at the old file's
// end).
TEST(BsDiff, OneWindowPatchesAreBsdiffsOwn)
{
    const Bytes base = Random(60000, 31);
    Bytes edited = base;
    for (std::size_t at = 50; at < edited.size(); at += 7000)
        edited[at] ^= 0x77;
    const struct
    {
        const char* name;
        Bytes oldData, newData;
    } cases[] = {
        {"edits", base, edited},
        {"a block moved", base, Join({Cut(base, 40000, 20000), Cut(base, 0, 40000)})},
        {"a run of zeros grows", Bytes(1000, 0), Join({Bytes(2000, 0), Text("x"), Bytes(500, 0)})},
        {"the old file's end is a prefix of the new", Text("xabcab"), Text("abcxabcab")},
        {"repeated lines", Lines(300, 100), Lines(400, 250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected;
        ASSERT_TRUE(MakeWithBsdiff(c.oldData, c.newData, expected));
        const auto made = BsDiff::Create(c.oldData, c.newData);
        ASSERT_TRUE(made.Ok()) << made.Message();
        // Equality is byte for byte, including the compressed blocks, so any difference in the
        // matches chosen shows up here.
        EXPECT_EQ(made.Value(), expected);
    }
}

// RakNet's server sent patches for the recorded trees; ours for the same files are the same bytes
// (same suffix order, same match search, same bzip2 settings).
TEST(BsDiff, MatchesThePatchesRakNetSent)
{
    const struct
    {
        const char* folder;
        const char* oldTree;
        const char* newTree;
        const char* name;
        std::size_t hashBytes; // payload prefix before the patch
    } cases[] = {
        {"04_update_v1_to_v2", "kmzb_v1", "kmzb_v2", "bin/game.dat", 8},
        {"07_file_in_use", "kmzb_v1", "kmzb_v3", "bin/kmzb_idle", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<capture::Frame> frames;
        std::string error;
        // The frames of the recorded session are read from its capture.pcap; a failure reports the
        // reader's error text.
        ASSERT_TRUE(
            capture::ReadPcapFrames(kCaptures + "/" + c.folder + "/capture.pcap", 60000, frames, error))
            << error;
        Bytes sent;
        for (const capture::Frame& f : frames) {
            autopatcher::TransferFile file;
            // Only transfer and reference-push frames that decode and carry the named file count;
            // a later such frame replaces an earlier one, so the last one sent is the one
            // compared.
            if ((f.payload[0] == ID_FILE_LIST_TRANSFER_FILE || f.payload[0] == ID_FILE_LIST_REFERENCE_PUSH) &&
                autopatcher::Decode(f.payload, file) && file.name == c.name)
                sent.assign(file.data.begin() + static_cast<std::ptrdiff_t>(c.hashBytes), file.data.end());
        }
        // An empty result means no frame carried the file, which fails the case rather than
        // comparing against an empty patch.
        ASSERT_FALSE(sent.empty());
        const Bytes oldData = ReadFile(fs::path(kCaptures) / "trees" / c.oldTree / c.name);
        const Bytes newData = ReadFile(fs::path(kCaptures) / "trees" / c.newTree / c.name);
        // The patch is made from the recorded old and new trees with the default settings and must
        // equal the captured bytes.
        const auto patch = BsDiff::Create(oldData, newData);
        ASSERT_TRUE(patch.Ok()) << patch.Message();
        EXPECT_EQ(patch.Value(), sent);
    }
}

} // namespace

/*
 * Tests BsDiff::Create two ways. Patches for a set of synthetic byte pairs must start with the
 * BSDIFF40 header and turn the old bytes into the new ones when applied by the external bspatch
 * program. For two recorded update sessions, the patch must equal byte for byte the one found in
 * the captured traffic. The test data lives under AUTOPATCHER_CAPTURES, and bspatch must be on
 * PATH.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <gtest/gtest.h>

#include "CaptureReader.h"
#include "autopatcher/AutopatcherMessages.h"
#include "autopatcher/BsDiff.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Root of the recorded captures and file trees, given by the build as a macro.
const std::string kCaptures = AUTOPATCHER_CAPTURES;

Bytes ReadFile(const fs::path& p)
{
    // A file that cannot be opened reads as no bytes.
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "bsdiff-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed; the
        // directory and its contents are removed with the TempDir.
        m_path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Applies a patch with Debian's bspatch, an implementation independent of ours.
bool ApplyWithBspatch(const Bytes& oldData, const Bytes& patch, Bytes& result)
{
    TempDir dir;
    WriteFile(dir.path() / "old", oldData);
    WriteFile(dir.path() / "patch", patch);
    // Paths are single-quoted for the shell; stderr is discarded and any nonzero exit counts as
    // failure.
    const std::string cmd = "bspatch '" + (dir.path() / "old").string() + "' '" +
                            (dir.path() / "new").string() + "' '" + (dir.path() / "patch").string() +
                            "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return false;
    result = ReadFile(dir.path() / "new");
    return true;
}

Bytes Random(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(BsDiff, PatchesApplyToTheNewBytes)
{
    const Bytes base = Random(200000, 1);
    Bytes edited = base;
    for (std::size_t at : {10u, 5000u, 150000u})
        edited[at] ^= 0x5a;
    Bytes inserted = base;
    // Inserts 3000 bytes of 0x41 at offset 777.
    inserted.insert(inserted.begin() + 777, 3000, 0x41);
    Bytes cut(base.begin(), base.begin() + 50000);
    // Leaves out the 40000 bytes from offset 50000 up to 90000.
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
        // 32 bytes is the header: the 8-byte magic and three 8-byte lengths.
        ASSERT_GE(patch.size(), 32u);
        EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
        Bytes result;
        ASSERT_TRUE(ApplyWithBspatch(c.oldData, patch, result));
        EXPECT_EQ(result, c.newData);
    }
    // A small edit of a large file gives a small patch.
    const auto patch = BsDiff::Create(base, edited);
    ASSERT_TRUE(patch.Ok()) << patch.Message();
    // Three flipped bytes in 200000 must cost less than 2000 bytes of patch.
    EXPECT_LT(patch.Value().size(), 2000u);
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
        ASSERT_TRUE(
            capture::ReadPcapFrames(kCaptures + "/" + c.folder + "/capture.pcap", 60000, frames, error))
            << error;
        Bytes sent;
        for (const capture::Frame& f : frames) {
            autopatcher::TransferFile file;
            // The first payload byte is the message id; when several frames carry the file, the
            // last one wins.
            if ((f.payload[0] == ID_FILE_LIST_TRANSFER_FILE || f.payload[0] == ID_FILE_LIST_REFERENCE_PUSH) &&
                autopatcher::Decode(f.payload, file) && file.name == c.name)
                sent.assign(file.data.begin() + static_cast<std::ptrdiff_t>(c.hashBytes), file.data.end());
        }
        // Empty means no frame carried the file, which fails the case.
        ASSERT_FALSE(sent.empty());
        const Bytes oldData = ReadFile(fs::path(kCaptures) / "trees" / c.oldTree / c.name);
        const Bytes newData = ReadFile(fs::path(kCaptures) / "trees" / c.newTree / c.name);
        const auto patch = BsDiff::Create(oldData, newData);
        ASSERT_TRUE(patch.Ok()) << patch.Message();
        // The recorded patch was made from these same trees, so equal bytes show the same diff
        // choices and compression.
        EXPECT_EQ(patch.Value(), sent);
    }
}

} // namespace

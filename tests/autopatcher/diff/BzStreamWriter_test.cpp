#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "PatchInputs.h"
#include "ScopedFileSizeLimit.h"
#include "ScopedInstallDir.h"
#include "autopatcher/diff/BzStreamWriter.h"

using namespace autopatcher;

namespace {

using namespace patchinputs;

// What libbz2 makes of `input` in one call with bsdiff's settings (block size 9, default work
// factor), or gives back from it (at most `most` bytes); empty with `ok` false when it refuses.
Bytes OneCall(const Bytes& input, bool compress, bool& ok, std::size_t most = 0)
{
    Bytes out(compress ? input.size() + input.size() / 100 + 600 : most + 1);
    auto length = static_cast<unsigned int>(out.size());
    char* dest = reinterpret_cast<char*>(out.data());
    // libbz2 refuses a null source, even of no bytes.
    char empty = 0;
    char* source = input.empty() ? &empty : reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    const auto inLength = static_cast<unsigned int>(input.size());
    const int rc = compress ? BZ2_bzBuffToBuffCompress(dest, &length, source, inLength, 9, 0, 0)
                            : BZ2_bzBuffToBuffDecompress(dest, &length, source, inLength, 0, 0);
    ok = rc == BZ_OK;
    out.resize(ok ? length : 0);
    return out;
}

bool WriteInPieces(BzStreamWriter& writer, const Bytes& input, std::size_t piece)
{
    for (std::size_t at = 0; at < input.size(); at += piece)
        if (!writer.Write(input.data() + at, std::min(piece, input.size() - at)))
            return false;
    return true;
}

struct Row
{
    const char* name;
    Bytes input;
    std::size_t piece; // bytes per Write
};

std::vector<Row> Rows()
{
    Bytes text;
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "line " + std::to_string(i % 37) + " of a patch's control block\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // Random bytes do not shrink: over 900,000 of them fill more than one bzip2 block, and more
    // than one of the writer's output buffers.
    return {
        {"empty", {}, 1},
        {"one byte", {42}, 1},
        {"text in small writes", text, 7},
        {"text in one write", text, text.size()},
        {"random, several blocks", Random(2500000, 5), 65536},
        {"zeros, several blocks", Bytes(3000000, 0), 1000000},
    };
}

// Written in any pieces, a stream is bsdiff's own (the bytes libbz2 makes with its settings in
// one call), decompresses to the input, and Size() is its length.
TEST(BzStreamWriter, InMemoryIsBsdiffsStream)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        BzStreamWriter writer;
        ASSERT_TRUE(WriteInPieces(writer, row.input, row.piece));
        ASSERT_TRUE(writer.Finish().Ok());
        EXPECT_TRUE(writer.Error().empty());
        bool ok = false;
        EXPECT_EQ(writer.Bytes(), OneCall(row.input, true, ok));
        ASSERT_TRUE(ok);
        EXPECT_EQ(writer.Size(), writer.Bytes().size());
        EXPECT_EQ(OneCall(writer.Bytes(), false, ok, row.input.size()), row.input);
        EXPECT_TRUE(ok);
    }
}

// Spooled to a temporary file, the same stream comes out through CopyTo after the bytes asked
// to go first; nothing stays in memory.
TEST(BzStreamWriter, SpooledStreamIsCopiedWhole)
{
    ScopedInstallDir dir("bz-writer");
    ASSERT_TRUE(dir.IsValid());
    const Bytes header{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        BzStreamWriter writer;
        ASSERT_TRUE(writer.SpoolTo(dir.Path().string()).Ok());
        ASSERT_TRUE(WriteInPieces(writer, row.input, row.piece));
        ASSERT_TRUE(writer.Finish().Ok());
        EXPECT_TRUE(writer.Bytes().empty());
        bool ok = false;
        const Bytes expected = OneCall(row.input, true, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(writer.Size(), expected.size());

        const auto out = dir.Path("out");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const auto copied = writer.CopyTo(fd, header);
        ::close(fd);
        ASSERT_TRUE(copied.Ok()) << copied.Message();
        EXPECT_EQ(dir.Read("out"),
                  std::string(header.begin(), header.end()) + std::string(expected.begin(), expected.end()));
    }
    // The spool files have no names: the folder holds only what the test wrote.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(BzStreamWriter, FailuresSayWhy)
{
    ScopedInstallDir dir("bz-writer");
    ASSERT_TRUE(dir.IsValid());
    BzStreamWriter missing;
    const auto spooled = missing.SpoolTo(dir.Path("no such folder").string());
    ASSERT_FALSE(spooled.Ok());
    EXPECT_NE(spooled.Message().find("no such folder"), std::string::npos) << spooled.Message();

    const Bytes input = Random(100000, 6);
    for (const bool spool : {false, true}) {
        SCOPED_TRACE(spool ? "spooled" : "in memory");
        BzStreamWriter writer;
        if (spool) {
            ASSERT_TRUE(writer.SpoolTo(dir.Path().string()).Ok());
        }
        ASSERT_TRUE(writer.Write(input.data(), input.size()));
        ASSERT_TRUE(writer.Finish().Ok());
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const auto copied = writer.CopyTo(full);
        ::close(full);
        ASSERT_FALSE(copied.Ok());
        EXPECT_NE(copied.Message().find("cannot write the patch"), std::string::npos) << copied.Message();
    }

    // A spool that cannot grow: the write that needs it fails, and so does the stream.
    BzStreamWriter full;
    ASSERT_TRUE(full.SpoolTo(dir.Path().string()).Ok());
    const Bytes random = Random(3000000, 7);
    {
        const ScopedFileSizeLimit limit(100000);
        EXPECT_FALSE(full.Write(random.data(), random.size()) && full.Finish().Ok());
    }
    EXPECT_NE(full.Error().find("cannot write a temporary file"), std::string::npos) << full.Error();
    EXPECT_FALSE(full.Write(input.data(), 10));
    const auto finished = full.Finish();
    ASSERT_FALSE(finished.Ok());
    EXPECT_EQ(finished.Message(), full.Error());
}

} // namespace

#include <string>
#include <vector>

#include <bzlib.h>
#include <gtest/gtest.h>

#include "PatchInputs.h"
#include "autopatcher/patch/BzRegionReader.h"

using namespace autopatcher;

namespace {

using namespace patchinputs;

Bytes Compressed(const Bytes& input)
{
    Bytes out(input.size() + input.size() / 100 + 600);
    auto length = static_cast<unsigned int>(out.size());
    char empty = 0; // libbz2 refuses a null source, even of no bytes
    char* source = input.empty() ? &empty : reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                                       static_cast<unsigned int>(input.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

enum class Outcome
{
    Whole,     // the bytes read, and a stream ends right after them
    Unended,   // the bytes read, but no stream ends there
    ReadFails, // the region cannot give as many
    Damaged,   // never both all the bytes and an intact end
};

struct Row
{
    std::string name;
    Bytes region;
    Bytes wanted; // the bytes read from the region's start
    Outcome outcome;
};

std::vector<Row> Rows()
{
    const Bytes large = Random(1300000, 12);  // a few of the reader's chunks, and two bzip2 blocks
    const Bytes chunks = Random(1 << 20, 13); // exactly two of the reader's chunks
    const Bytes small = Text("the control block of a small patch");
    const Bytes stream = Compressed(large);
    Bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x10;
    return {
        {"one stream", stream, large, Outcome::Whole},
        {"a stream of whole chunks", Compressed(chunks), chunks, Outcome::Whole},
        {"the start of a stream", stream, Cut(large, 0, 1000), Outcome::Unended},
        {"the first chunks of a stream", stream, Cut(large, 0, 1 << 20), Outcome::Unended},
        {"an empty stream", Compressed({}), {}, Outcome::Whole},
        {"two streams, read across", Join({Compressed(small), stream}), Join({small, large}), Outcome::Whole},
        {"two streams, the first", Join({Compressed(small), stream}), small, Outcome::Whole},
        {"a stream, then bytes that are none", Join({Compressed(small), Text("junk")}), small,
         Outcome::Whole},
        {"past the region's end", Compressed(small), Join({small, Text("?")}), Outcome::ReadFails},
        {"past a stream into junk", Join({Compressed(small), Text("junk")}), Join({small, Text("?")}),
         Outcome::ReadFails},
        {"an empty region", {}, Text("?"), Outcome::ReadFails},
        {"no bzip2 stream", Text("BZh9 but nothing more of a stream"), Text("?"), Outcome::ReadFails},
        {"a stream cut in half", Cut(stream, 0, stream.size() / 2), large, Outcome::ReadFails},
        {"a stream without its last byte", Cut(stream, 0, stream.size() - 1), large, Outcome::Unended},
        {"a byte changed inside a stream", damaged, large, Outcome::Damaged},
    };
}

// Regions read in one call, with chunks decompressed when asked for or ahead on a thread (also
// under ThreadSanitizer): the bytes the streams hold, whether a stream ends after them, and
// failures, never crashes or hangs, for regions cut short or damaged. A reader left before the
// end stops its thread.
TEST(BzRegionReader, ReadsWhatTheStreamsHold)
{
    for (const Row& row : Rows()) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(row.name + (ahead ? ", read ahead" : ""));
            BzRegionReader reader(row.region.data(), row.region.size(), ahead);
            Bytes read(row.wanted.size());
            const bool readAll = reader.Read(read.data(), read.size());
            const bool finished = reader.Finish();
            switch (row.outcome) {
            case Outcome::Whole:
            case Outcome::Unended:
                ASSERT_TRUE(readAll);
                EXPECT_EQ(read, row.wanted);
                EXPECT_EQ(finished, row.outcome == Outcome::Whole);
                break;
            case Outcome::ReadFails:
                EXPECT_FALSE(readAll);
                EXPECT_FALSE(finished);
                break;
            case Outcome::Damaged:
                EXPECT_FALSE(readAll && finished);
                break;
            }
            // Nothing more comes after a failure.
            if (row.outcome == Outcome::ReadFails || row.outcome == Outcome::Damaged) {
                std::uint8_t more = 0;
                EXPECT_FALSE(reader.Read(&more, 1));
            }
        }
    }
}

// Next hands the decompressed bytes in place, never more than asked for, across chunks and
// streams.
TEST(BzRegionReader, NextHandsPiecesInPlace)
{
    const Bytes first = Random(700000, 14);
    const Bytes second = Random(5000, 15);
    const Bytes region = Join({Compressed(first), Compressed(second)});
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "when asked");
        BzRegionReader reader(region.data(), region.size(), ahead);
        Bytes joined;
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        while (joined.size() < first.size() + second.size() && reader.Next(1000, data, length)) {
            ASSERT_GT(length, 0u);
            ASSERT_LE(length, 1000u);
            joined.insert(joined.end(), data, data + length);
        }
        EXPECT_EQ(joined, Join({first, second}));
        EXPECT_TRUE(reader.Finish());
        EXPECT_FALSE(reader.Next(1000, data, length));
    }
}

} // namespace

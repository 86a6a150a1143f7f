/*
 * Tests a reader that splits a byte stream into messages, each a 4-byte big-endian length followed
 * by that many payload bytes. Bytes of an unfinished message are charged to a shared RequestBudget
 * until the message completes or the reader is destroyed. Announcements above the maximum and
 * charges beyond the budget give a failure outcome that later feeds repeat.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/RequestFrameReader.h"

using namespace autopatcher;

namespace {

// Builds one frame. For example, payload "x" becomes 00 00 00 01 followed by the byte for 'x'.
Bytes Frame(const std::string& payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes out(4 + payload.size());
    // The shift is 24 - 8i, so the most significant byte comes first. For n = 300 (0x12C) this
    // gives 00 00 01 2C.
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

TEST(RequestFrameReader, MessagesComeWholeHoweverTheBytesAreCut)
{
    Bytes stream;
    for (const char* m : {"first", "x", "", "third message"}) {
        const Bytes f = Frame(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Every cut into two reads, and one byte per read.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // The limits exceed every frame here (the longest payload is 13 bytes), so only the
        // splitting is under test.
        RequestBudget budget(1000);
        RequestFrameReader reader(budget, 100);
        std::vector<std::string> got;
        const auto take = [&got](Bytes&& m) { got.emplace_back(m.begin(), m.end()); };
        // The cut runs from 0 to the stream's size, so the first feed and the last feed are each
        // empty once.
        ASSERT_EQ(reader.Feed(ByteView(stream).first(cut), take), RequestFrameReader::Outcome::Ok);
        ASSERT_EQ(reader.Feed(ByteView(stream).subspan(cut), take), RequestFrameReader::Outcome::Ok);
        // An empty message means nothing and is not handed on.
        EXPECT_EQ(got, (std::vector<std::string>{"first", "x", "third message"}));
        // Both feeds end on a frame boundary, so nothing stays charged.
        EXPECT_EQ(budget.Used(), 0u);
    }
    RequestBudget budget(1000);
    RequestFrameReader reader(budget, 100);
    int count = 0;
    // One byte per feed also splits every length prefix. The count is 3 because the empty message
    // is dropped.
    for (std::uint8_t b : stream)
        ASSERT_EQ(reader.Feed(ByteView(&b, 1), [&count](Bytes&&) { ++count; }),
                  RequestFrameReader::Outcome::Ok);
    EXPECT_EQ(count, 3);
}

TEST(RequestFrameReader, PartialMessagesAreChargedUntilComplete)
{
    RequestBudget budget(100);
    RequestFrameReader reader(budget, 1000);
    const Bytes frame = Frame(std::string(60, 'a'));
    int count = 0;
    const auto take = [&count](Bytes&&) { ++count; };
    // The 30 bytes are the 4-byte prefix and 26 payload bytes. Used and Pending both report 30, so
    // held prefix bytes are charged too.
    ASSERT_EQ(reader.Feed(ByteView(frame).first(30), take), RequestFrameReader::Outcome::Ok);
    EXPECT_EQ(budget.Used(), 30u);
    EXPECT_EQ(reader.Pending(), 30u);
    ASSERT_EQ(reader.Feed(ByteView(frame).subspan(30), take), RequestFrameReader::Outcome::Ok);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(budget.Used(), 0u);
    // A reader that goes away gives back what it held.
    {
        // This reader shares the same budget.
        RequestFrameReader other(budget, 1000);
        ASSERT_EQ(other.Feed(ByteView(frame).first(50), take), RequestFrameReader::Outcome::Ok);
        EXPECT_EQ(budget.Used(), 50u);
    }
    EXPECT_EQ(budget.Used(), 0u);
}

TEST(RequestFrameReader, RefusesWhatIsTooLargeOrOverTheBudget)
{
    const struct
    {
        const char* name;
        std::uint64_t budget;
        std::uint32_t maxMessage;
        std::size_t announced;
        std::size_t sent;
        RequestFrameReader::Outcome outcome;
    } cases[] = {
        {"announces more than allowed", 1000, 100, 101, 4, RequestFrameReader::Outcome::TooLarge},
        {"exactly the largest allowed", 1000, 100, 100, 104, RequestFrameReader::Outcome::Ok},
        {"part held beyond the budget", 50, 1000, 200, 60, RequestFrameReader::Outcome::OverBudget},
        {"part held within the budget", 60, 1000, 200, 60, RequestFrameReader::Outcome::Ok},
        {"whole in one read costs nothing", 10, 1000, 200, 204, RequestFrameReader::Outcome::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBudget budget(c.budget);
        RequestFrameReader reader(budget, c.maxMessage);
        const Bytes frame = Frame(std::string(c.announced, 'b'));
        const RequestFrameReader::Outcome outcome =
            reader.Feed(ByteView(frame).first(c.sent), [](Bytes&&) {});
        EXPECT_EQ(outcome, c.outcome);
        // Even a refusal leaves the usage within the budget.
        EXPECT_LE(budget.Used(), c.budget);
        if (outcome != RequestFrameReader::Outcome::Ok) { // and nothing more is taken
            // After a failure, any callback that runs records a test failure.
            EXPECT_EQ(reader.Feed(ByteView(frame).first(4), [](Bytes&&) { ADD_FAILURE(); }), outcome);
        }
    }
}

} // namespace

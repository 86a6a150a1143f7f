#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/OutputQueue.h"

using namespace autopatcher;

namespace {

// A store of named payloads, and a socket that takes `perWrite` bytes at a time.
struct Harness
{
    explicit Harness(std::uint32_t piece) : queue(piece) {}

    // Reads and writes until nothing is left; returns the bytes as the client got them.
    std::string Drain(std::size_t ahead, std::size_t perWrite)
    {
        std::string wire;
        for (int guard = 0; guard < 100000 && !queue.Empty(); ++guard) {
            if (std::vector<ContentRead> batch = queue.NextReads(ahead, wholeUpTo); !batch.empty()) {
                ++batches;
                std::vector<Bytes> pieces;
                for (const ContentRead& read : batch) {
                    reads.push_back(read);
                    const std::string& content = contents.at(read.content);
                    pieces.emplace_back(content.begin() + static_cast<std::ptrdiff_t>(read.offset),
                                        content.begin() +
                                            static_cast<std::ptrdiff_t>(read.offset + read.length));
                }
                queue.ReadsDone(std::move(pieces));
                peak = std::max(peak, queue.StagedBytes());
            }
            std::vector<ByteView> ready;
            queue.Ready(ready, buffersPerWrite);
            std::size_t taken = 0;
            for (ByteView v : ready) {
                const std::size_t n = std::min(v.size(), perWrite - taken);
                wire.append(reinterpret_cast<const char*>(v.data()), n);
                taken += n;
                if (taken == perWrite)
                    break;
            }
            queue.Consume(taken);
        }
        return wire;
    }

    // As Drain, with each payload passed on straight from its content `perSend` bytes at a time,
    // as a sender that has the kernel copy it does, and only when nothing is before it.
    std::string DrainPassingPayloads(std::size_t perWrite, std::uint32_t perSend)
    {
        std::string wire;
        for (int guard = 0; guard < 100000 && !queue.Empty(); ++guard) {
            std::vector<ByteView> ready;
            queue.Ready(ready, 4);
            if (!ready.empty()) {
                EXPECT_FALSE(queue.PayloadDue().has_value()) << "a payload due before the bytes ahead of it";
                const std::size_t n = std::min(ready.front().size(), perWrite);
                wire.append(reinterpret_cast<const char*>(ready.front().data()), n);
                queue.Consume(n);
                continue;
            }
            std::optional<ContentRead> due = queue.PayloadDue();
            if (!due)
                break;
            const std::uint32_t n = std::min(perSend, due->length);
            wire += contents.at(due->content).substr(due->offset, n);
            queue.PayloadSent(n);
        }
        return wire;
    }

    OutputQueue queue;
    std::uint32_t wholeUpTo = 0; // payloads read many at a time up to this size
    std::size_t buffersPerWrite = 4;
    std::map<std::string, std::string> contents;
    std::vector<ContentRead> reads;
    std::size_t batches = 0;
    std::size_t peak = 0;
};

std::string Framed(const std::string& bytes)
{
    const auto n = static_cast<std::uint32_t>(bytes.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           bytes;
}

OutgoingMessage Message(const std::string& head, const std::string& content = {}, std::uint64_t offset = 0,
                        std::uint32_t length = 0)
{
    return OutgoingMessage{Bytes(head.begin(), head.end()), content, offset, length};
}

TEST(OutputQueue, SendsEveryMessageFramedAndInOrder)
{
    Harness h(7);
    h.contents["big"] = std::string(100, 'x') + std::string(50, 'y');
    h.contents["small"] = "tiny";
    h.queue.Push(Message("A"));
    h.queue.Push(Message("B", "big", 90, 30));
    h.queue.Push(Message("C"));
    h.queue.Push(Message("D", "small", 0, 4));
    h.queue.Push(Message("E"));
    const std::string expected = Framed("A") + Framed("B" + std::string(10, 'x') + std::string(20, 'y')) +
                                 Framed("C") + Framed("Dtiny") + Framed("E");
    EXPECT_EQ(h.Drain(16, 5), expected);
    // Payloads are read in pieces, never beyond what a message asked for.
    ASSERT_EQ(h.reads.size(), 6u);
    EXPECT_EQ(h.reads[0].offset, 90u);
    EXPECT_EQ(h.reads[4].length, 2u);
    EXPECT_EQ(h.reads[5].content, "small");
    EXPECT_EQ(h.queue.BytesInMemory(), 0u);
}

// However much payload is queued, only the pieces read ahead are held.
TEST(OutputQueue, HoldsOnlyWhatIsReadAhead)
{
    Harness h(1000);
    h.contents["big"] = std::string(1000000, 'z');
    for (int i = 0; i < 10; ++i)
        h.queue.Push(Message("P", "big", 0, 1000000));
    EXPECT_LT(h.queue.BytesInMemory(), 100u);
    EXPECT_EQ(h.Drain(3000, 1500).size(), 10u * (4 + 1 + 1000000));
    EXPECT_LE(h.peak, 4000u);
}

// Many messages waiting behind payloads, more bytes of headers than the read-ahead: every one is
// still read and sent.
TEST(OutputQueue, ManySmallPayloadsDoNotWaitOnEachOther)
{
    std::size_t batchesOneByOne = 0;
    for (const std::uint32_t wholeUpTo : {0u, 10u}) {
        Harness h(64);
        h.wholeUpTo = wholeUpTo;
        h.buffersPerWrite = 64; // as the server gathers them
        h.contents["f"] = "0123456789";
        h.contents["big"] = std::string(1000, 'B');
        std::string expected;
        for (int i = 0; i < 5000; ++i) {
            // Every hundredth one too large to come whole, and a message without payload: a batch
            // ends at the first, and passes over the second.
            if (i % 100 == 99) {
                h.queue.Push(Message("big one", "big", 0, 1000));
                h.queue.Push(Message("no payload"));
                expected += Framed("big one" + std::string(1000, 'B')) + Framed("no payload");
                continue;
            }
            h.queue.Push(Message("header of a small file", "f", 0, 10));
            expected += Framed("header of a small file0123456789");
        }
        EXPECT_GT(h.queue.BytesInMemory(), 100000u);
        EXPECT_EQ(h.Drain(1000, 4096), expected) << "whole up to " << wholeUpTo;
        if (wholeUpTo == 0) {
            batchesOneByOne = h.batches;
        } else { // many read to a batch, within the read-ahead
            EXPECT_LT(h.batches * 3, batchesOneByOne) << "whole up to " << wholeUpTo;
        }
        EXPECT_LE(h.peak, 1000u + 64) << "whole up to " << wholeUpTo;
    }
}

// Payloads passed on by the kernel in pieces of every size: the same bytes on the wire as read
// ones, and none of it read into memory.
TEST(OutputQueue, PayloadsPassedOnFromTheirContentKeepTheOrder)
{
    for (const std::uint32_t perSend : {1u, 3u, 10u, 1u << 20}) {
        SCOPED_TRACE(perSend);
        Harness h(4);
        h.contents["a"] = "abcdefghij";
        h.contents["b"] = "0123456789";
        h.queue.Push(Message("head", "a", 2, 6));
        h.queue.Push(Message("plain"));
        h.queue.Push(Message("tail", "b", 0, 10));
        h.queue.Push(Message("last"));
        EXPECT_EQ(h.DrainPassingPayloads(3, perSend),
                  Framed("headcdefgh") + Framed("plain") + Framed("tail0123456789") + Framed("last"));
        EXPECT_TRUE(h.queue.Empty());
        EXPECT_EQ(h.queue.BytesInMemory(), 0u);
    }
}

TEST(OutputQueue, ClearDropsEverythingAndAReadInFlight)
{
    Harness h(8);
    h.contents["c"] = "content!";
    h.queue.Push(Message("X", "c", 0, 8));
    ASSERT_FALSE(h.queue.NextReads(100, 8).empty());
    h.queue.Clear();
    EXPECT_TRUE(h.queue.Empty());
    std::vector<Bytes> late;
    late.emplace_back(8, 'c'); // the piece that was on its way
    h.queue.ReadsDone(std::move(late));
    EXPECT_TRUE(h.queue.Empty());
    EXPECT_EQ(h.queue.BytesInMemory(), 0u);
}

} // namespace

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "autopatcher/server/BufferPool.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

// A message for a client: its bytes in memory, optionally followed by part of a payload that is
// read from the store only as the socket drains.
struct OutgoingMessage
{
    Bytes bytes; // ID first, no length prefix
    std::string content;
    std::uint64_t contentOffset = 0;
    std::uint32_t contentLength = 0;
};

// A read the queue needs before it can send more.
struct ContentRead
{
    std::string content;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// One connection's outgoing bytes, framed, in order. A payload costs memory only for the pieces
// read ahead of the socket, however large the messages queued; the caller keeps that bounded by
// asking for the next read only while little is staged.
class OutputQueue
{
public:
    // Buffers sent in full go back to `pool`, when there is one.
    explicit OutputQueue(std::uint32_t pieceBytes, BufferPool* pool = nullptr)
        : m_pieceBytes(pieceBytes), m_pool(pool)
    {
    }

    void Push(OutgoingMessage message);
    // The payload to read next while fewer than `ahead` bytes are ready to send: the front
    // message's next piece and, when that piece is its whole payload of at most `wholeUpTo`
    // bytes, the whole payloads of the small messages right behind it, up to `ahead` bytes in
    // all (a game of many small files is then read and sent many files at a time). One batch is
    // out at a time.
    std::vector<ContentRead> NextReads(std::size_t ahead, std::uint32_t wholeUpTo);
    // The pieces of the batch, in its order.
    void ReadsDone(std::vector<Bytes> pieces);
    // The content of the payload the front message waits for, if one does.
    const std::string* FrontContent() const;
    // How much of that payload is left to send.
    std::uint32_t FrontPayloadLeft() const { return m_pending.empty() ? 0 : m_pending.front().contentLength; }
    // That payload, when nothing before it is left to send and no read is out: for a sender
    // that passes it to the kernel itself, telling PayloadSent what went.
    std::optional<ContentRead> PayloadDue() const;
    void PayloadSent(std::uint32_t bytes);

    // Up to `maxBuffers` spans of the bytes ready to send, in order.
    void Ready(std::vector<ByteView>& out, std::size_t maxBuffers) const;
    void Consume(std::size_t bytes);
    // Drops everything, an outstanding read's piece included when it arrives.
    void Clear();

    // Bytes held in memory: staged and not yet sent, and those of messages waiting behind a
    // payload.
    std::size_t BytesInMemory() const { return m_inMemory; }
    // Of those, the ones ready to send.
    std::size_t StagedBytes() const { return m_stagedBytes; }
    bool Empty() const { return m_staged.empty() && m_pending.empty(); }
    bool ReadOutstanding() const { return m_reading; }

private:
    void Stage(Bytes bytes);
    void StageFrontMessages();

    const std::uint32_t m_pieceBytes;
    BufferPool* const m_pool;
    std::deque<Bytes> m_staged;            // ready to send, in order
    std::size_t m_stagedOffset = 0;        // of the first staged buffer, already sent
    std::deque<OutgoingMessage> m_pending; // the front one's bytes are staged, its payload not yet
    std::size_t m_stagedBytes = 0;         // not yet sent
    std::size_t m_inMemory = 0;            // the same, and the bytes of messages waiting behind a payload
    bool m_reading = false;
};

} // namespace autopatcher

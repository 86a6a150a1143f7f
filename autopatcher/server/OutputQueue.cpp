/*
 * Frames each message with a 4-byte big-endian length and keeps a connection's output in two
 * queues: staged buffers ready for the socket, and pending messages whose payload is still to be
 * read or passed on by the kernel. Push stages a message's bytes at once unless a payload is still
 * ahead of it. NextReads with ReadsDone, or PayloadDue with PayloadSent, move the front payload
 * along, and StageFrontMessages then stages the messages behind it. Ready and Consume hand the
 * staged bytes to the writer and drop them once sent.
 */
#include "autopatcher/server/OutputQueue.h"

#include <algorithm>

namespace autopatcher {

void OutputQueue::Stage(Bytes bytes)
{
    if (bytes.empty())
        return;
    m_inMemory += bytes.size();
    m_stagedBytes += bytes.size();
    m_staged.push_back(std::move(bytes));
}

void OutputQueue::Push(OutgoingMessage message)
{
    // The length counts the message's bytes plus its payload: 10 bytes and a 100000-byte payload
    // give a prefix of 100010. Each cast keeps only the low 8 bits of its shift.
    const std::uint64_t length = message.bytes.size() + std::uint64_t{message.contentLength};
    Bytes prefix{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    // Behind a payload still to be read, the message waits whole; its bytes count all the same.
    message.bytes.insert(message.bytes.begin(), prefix.begin(), prefix.end());
    if (!m_pending.empty()) {
        m_inMemory += message.bytes.size();
        m_pending.push_back(std::move(message));
        return;
    }
    // A message with no payload leaves no pending entry; one with a payload stays at the front
    // with its bytes already staged, waiting for that payload.
    Stage(std::move(message.bytes));
    message.bytes.clear();
    if (message.contentLength > 0)
        m_pending.push_back(std::move(message));
}

void OutputQueue::StageFrontMessages()
{
    // A front whose payload is all out is dropped. The next message's bytes move from pending to
    // staged, and its count is taken off first because Stage adds it again.
    while (!m_pending.empty() && m_pending.front().contentLength == 0) {
        m_pending.pop_front();
        if (m_pending.empty())
            return;
        OutgoingMessage& next = m_pending.front();
        m_inMemory -= next.bytes.size();
        Stage(std::move(next.bytes));
        next.bytes.clear();
    }
}

std::vector<ContentRead> OutputQueue::NextReads(std::size_t ahead, std::uint32_t wholeUpTo)
{
    std::vector<ContentRead> reads;
    // Nothing while a batch is out, nothing is pending, or `ahead` bytes are already staged.
    if (m_reading || m_pending.empty() || m_stagedBytes >= ahead)
        return reads;
    const OutgoingMessage& front = m_pending.front();
    reads.push_back(
        ContentRead{front.content, front.contentOffset, std::min(m_pieceBytes, front.contentLength)});
    m_reading = true;
    wholeUpTo = std::min(wholeUpTo, m_pieceBytes);
    // A payload longer than one piece, or than `wholeUpTo`, goes alone, one piece per batch.
    if (front.contentLength > wholeUpTo)
        return reads;
    std::size_t batched = m_stagedBytes + front.contentLength;
    // Each message's own bytes count too: they are staged as the payload before them is.
    for (auto it = std::next(m_pending.begin()); it != m_pending.end(); ++it) {
        const std::size_t cost = it->bytes.size() + it->contentLength;
        // The batch stops at the first message that is too large or would pass `ahead`, so its
        // reads stay in queue order. A message without a payload adds its bytes but no read.
        if (it->contentLength > wholeUpTo || batched + cost > ahead)
            break;
        batched += cost;
        if (it->contentLength > 0)
            reads.push_back(ContentRead{it->content, it->contentOffset, it->contentLength});
    }
    return reads;
}

void OutputQueue::Clear()
{
    m_staged.clear();
    m_stagedOffset = 0;
    m_pending.clear();
    m_inMemory = 0;
    m_stagedBytes = 0;
    m_reading = false;
}

void OutputQueue::ReadsDone(std::vector<Bytes> pieces)
{
    m_reading = false;
    for (Bytes& piece : pieces) {
        // After Clear, the rest of the batch is dropped.
        if (m_pending.empty())
            return; // cleared while the batch was out
        OutgoingMessage& front = m_pending.front();
        // Every piece after the first is a whole payload, so staging it ends its message, and
        // StageFrontMessages brings the next read's message to the front.
        const auto length =
            static_cast<std::uint32_t>(std::min<std::size_t>(piece.size(), front.contentLength));
        piece.resize(length);
        front.contentOffset += length;
        front.contentLength -= length;
        Stage(std::move(piece));
        StageFrontMessages();
    }
}

const std::string* OutputQueue::FrontContent() const
{
    return m_pending.empty() ? nullptr : &m_pending.front().content;
}

std::optional<ContentRead> OutputQueue::PayloadDue() const
{
    // Only once every staged byte is sent, so bytes the kernel sends from the file follow the
    // message's own bytes in order.
    if (m_pending.empty() || !m_staged.empty() || m_reading)
        return std::nullopt;
    const OutgoingMessage& front = m_pending.front();
    return ContentRead{front.content, front.contentOffset, front.contentLength};
}

void OutputQueue::PayloadSent(std::uint32_t bytes)
{
    if (m_pending.empty())
        return;
    OutgoingMessage& front = m_pending.front();
    bytes = std::min(bytes, front.contentLength);
    front.contentOffset += bytes;
    front.contentLength -= bytes;
    StageFrontMessages();
}

void OutputQueue::Ready(std::vector<ByteView>& out, std::size_t maxBuffers) const
{
    std::size_t offset = m_stagedOffset;
    for (const Bytes& b : m_staged) {
        if (out.size() >= maxBuffers)
            return;
        // Only the first buffer skips the part already sent.
        out.push_back(ByteView(b).subspan(offset));
        offset = 0;
    }
}

void OutputQueue::Consume(std::size_t bytes)
{
    // The counters drop by the whole amount at once; the loop then frees fully sent buffers, back
    // to the pool when there is one, and moves the offset within a partly sent one.
    m_inMemory -= bytes;
    m_stagedBytes -= bytes;
    while (bytes > 0 && !m_staged.empty()) {
        const std::size_t left = m_staged.front().size() - m_stagedOffset;
        if (bytes < left) {
            m_stagedOffset += bytes;
            return;
        }
        bytes -= left;
        if (m_pool)
            m_pool->Give(std::move(m_staged.front()));
        m_staged.pop_front();
        m_stagedOffset = 0;
    }
}

} // namespace autopatcher

/*
 * Splits a byte stream into length-prefixed messages. Bytes come in through Append, or are written
 * into Room and reported with Filled. TakeLength gathers the 4-byte length, runs the check and
 * allocates the message block. Complete hands out the filled message and clears the state for the
 * next length. NoteProgress adds a progress note only when a call completes nothing. A refused
 * length is stored in m_refused, and every later Append or Filled returns it until Reset.
 */
#include "autopatcher/wire/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "MessageIdentifiers.h"
#include "RakMemoryOverride.h"

namespace autopatcher {

namespace {

constexpr std::size_t kLengthBytes = 4;

} // namespace

FrameReader::Message::Message(std::size_t size)
    // The block's pages are only taken as its bytes arrive.
    : m_data(static_cast<std::uint8_t*>(rakMalloc_Ex(std::max<std::size_t>(size, 1), _FILE_AND_LINE_))),
      m_size(size)
{
}

std::uint8_t* FrameReader::Message::Release()
{
    m_size = 0;
    return m_data.release();
}

void FrameReader::Message::Free::operator()(std::uint8_t* p) const
{
    rakFree_Ex(p, _FILE_AND_LINE_);
}

void FrameReader::Reset()
{
    m_lengthBytes = 0;
    m_announced = 0;
    m_message = Message();
    m_filled = 0;
    m_refused.reset();
}

std::span<std::uint8_t> FrameReader::Room()
{
    if (m_refused || m_lengthBytes < kLengthBytes)
        return {};
    return {m_message.data() + m_filled, m_announced - m_filled};
}

platform::Status FrameReader::Append(const std::uint8_t* data, std::size_t length, std::vector<Message>& out)
{
    if (m_refused)
        return *m_refused;
    const std::size_t heldBefore = Held();
    bool completed = false;
    // Runs while input remains, or once more when a message with a whole length already has all
    // its bytes, so it is handed out without further input.
    while (length > 0 || (m_lengthBytes == kLengthBytes && m_filled == m_announced)) {
        if (m_lengthBytes < kLengthBytes) {
            if (auto accepted = TakeLength(data, length); !accepted)
                return accepted;
            // The length is still partial and all input is used up; the rest comes with the next
            // call.
            if (m_lengthBytes < kLengthBytes)
                break;
        }
        // Capped at what the message still lacks. With 10 announced, 4 filled and 20 given, 6 are
        // copied and 14 go to the next length.
        const std::size_t take = std::min<std::size_t>(length, m_announced - m_filled);
        if (take > 0)
            std::memcpy(m_message.data() + m_filled, data, take);
        m_filled += take;
        data += take;
        length -= take;
        // False only when the input ran out before the message was full.
        if (!Complete(out))
            break;
        completed = true;
    }
    NoteProgress(heldBefore, completed, out);
    return {};
}

platform::Status FrameReader::Filled(std::size_t length, std::vector<Message>& out)
{
    if (m_refused)
        return *m_refused;
    const std::size_t heldBefore = Held();
    // Clamped so an overstated length cannot push m_filled past m_announced.
    m_filled += std::min<std::size_t>(length, m_announced - m_filled);
    NoteProgress(heldBefore, Complete(out), out);
    return {};
}

bool FrameReader::Complete(std::vector<Message>& out)
{
    if (m_lengthBytes < kLengthBytes || m_filled < m_announced)
        return false;
    out.push_back(std::move(m_message));
    // m_announced stays as it was, but Room returns nothing because m_lengthBytes is now 0.
    m_message = Message();
    m_filled = 0;
    m_lengthBytes = 0;
    return true;
}

// As PacketizedTCP does: a note only for a read that completed no message.
void FrameReader::NoteProgress(std::size_t heldBefore, bool completed, std::vector<Message>& out) const
{
    // Held includes the 4 length bytes. Going from 65530 to 65540 held crosses from part 0 to part
    // 1, so one note is added.
    if (!completed && m_lengthBytes == kLengthBytes && Held() / kNotePart != heldBefore / kNotePart)
        out.push_back(ProgressNote());
}

// Reads what the bytes give of the next message's length and judges it once it is whole.
platform::Status FrameReader::TakeLength(const std::uint8_t*& data, std::size_t& length)
{
    const std::size_t take = std::min(length, kLengthBytes - m_lengthBytes);
    std::memcpy(m_length + m_lengthBytes, data, take);
    m_lengthBytes += take;
    data += take;
    length -= take;
    if (m_lengthBytes < kLengthBytes)
        return {};
    // Network order: the bytes 00 00 01 00 give 256.
    m_announced = (std::uint32_t{m_length[0]} << 24) | (std::uint32_t{m_length[1]} << 16) |
                  (std::uint32_t{m_length[2]} << 8) | m_length[3];
    if (auto accepted = m_check ? m_check(m_announced) : platform::Status{}; !accepted) {
        // Reset clears m_refused, so the error is stored after it.
        Reset();
        m_refused = accepted.Failure();
        return *m_refused;
    }
    // The block is allocated only after the check has passed.
    m_message = Message(m_announced);
    m_filled = 0;
    return {};
}

FrameReader::Message FrameReader::ProgressNote() const
{
    const std::uint32_t partIndex = static_cast<std::uint32_t>(Held() / kNotePart);
    // Rounds down: a 100000-byte message gives a total of 1, while the index can already be 1.
    const std::uint32_t partTotal = m_announced / kNotePart;
    const std::uint32_t partSize = kNotePart;
    Message note(1 + 3 * sizeof(std::uint32_t) + kNoteHeadBytes);
    std::memset(note.data(), 0, note.size());
    note.data()[0] = ID_DOWNLOAD_PROGRESS;
    std::memcpy(note.data() + 1, &partIndex, sizeof partIndex);
    std::memcpy(note.data() + 1 + sizeof partIndex, &partTotal, sizeof partTotal);
    std::memcpy(note.data() + 1 + 2 * sizeof partIndex, &partSize, sizeof partSize);
    // Only bytes that have arrived are copied; the rest of the head stays zero from the memset.
    const std::size_t copied = std::min<std::size_t>(kNoteHeadBytes, m_filled);
    std::memcpy(note.data() + 1 + 3 * sizeof partIndex, m_message.data(), copied);
    return note;
}

} // namespace autopatcher

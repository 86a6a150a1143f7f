/*
 * Splits a byte stream into length-prefixed messages. Append adds incoming bytes to one buffer.
 * Each loop pass reads the 4-byte big-endian length at m_start, asks the length check once per
 * message, and cuts the message out once all of its bytes have arrived. m_start moves past
 * consumed messages, and the buffer is then cleared or compacted so consumed bytes do not pile up.
 * A refused length empties the reader and stores the failure, and every later Append returns it
 * until Reset.
 */
#include "autopatcher/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "MessageIdentifiers.h"

namespace autopatcher {

namespace {

constexpr std::size_t kLengthBytes = 4;

} // namespace

void FrameReader::Reset()
{
    m_bytes.clear();
    m_start = 0;
    m_headChecked = false;
    m_refused.reset();
}

std::uint32_t FrameReader::HeadLength() const
{
    const std::uint8_t* p = m_bytes.data() + m_start;
    // Big-endian: the bytes 00 00 01 00 give 256.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

platform::Status FrameReader::Append(const std::uint8_t* data, std::size_t length, std::vector<Message>& out)
{
    if (m_refused)
        return *m_refused;
    const std::size_t heldBefore = Held();
    m_bytes.insert(m_bytes.end(), data, data + length);
    bool completed = false;
    while (Held() >= kLengthBytes) {
        const std::uint32_t announced = HeadLength();
        if (!m_headChecked) {
            // m_headChecked makes the check run once per message, however many Append calls its
            // bytes take to arrive.
            if (auto accepted = m_check ? m_check(announced) : platform::Status{}; !accepted) {
                Reset();
                m_refused = accepted.Failure();
                return *m_refused;
            }
            m_headChecked = true;
            // Room for the whole message at once, instead of growing by copies as it arrives.
            m_bytes.reserve(m_start + kLengthBytes + announced);
        }
        if (Held() - kLengthBytes < announced)
            break;
        const auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start + kLengthBytes);
        out.emplace_back(begin, begin + announced);
        m_start += kLengthBytes + announced;
        m_headChecked = false;
        completed = true;
    }
    // As PacketizedTCP does: a note only for a read that completed no message.
    if (!completed && Held() >= kLengthBytes && Held() / kNotePart != heldBefore / kNotePart)
        out.push_back(ProgressNote());
    if (m_start == m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
    } else if (m_start > m_bytes.size() / 2) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    return {};
}

FrameReader::Message FrameReader::ProgressNote() const
{
    const std::uint32_t partIndex = static_cast<std::uint32_t>(Held() / kNotePart);
    const std::uint32_t partTotal = HeadLength() / kNotePart;
    const std::uint32_t partSize = kNotePart;
    Message note(1 + 3 * sizeof(std::uint32_t) + kNotePart, 0);
    note[0] = ID_DOWNLOAD_PROGRESS;
    std::memcpy(note.data() + 1, &partIndex, sizeof partIndex);
    std::memcpy(note.data() + 1 + sizeof partIndex, &partTotal, sizeof partTotal);
    std::memcpy(note.data() + 1 + 2 * sizeof partIndex, &partSize, sizeof partSize);
    const std::size_t start = m_start + kLengthBytes;
    const std::size_t copied = std::min<std::size_t>(kNotePart, m_bytes.size() - start);
    std::memcpy(note.data() + 1 + 3 * sizeof partIndex, m_bytes.data() + start, copied);
    return note;
}

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The receiving half of PacketizedTCP's framing, read here so that a message's announced length
// is judged the moment it arrives: each message is a 32-bit length in network order, then that
// many bytes. A length the check refuses ends the stream before its bytes are kept. While a
// message arrives, RakNet's progress notes are made as PacketizedTCP makes them (ID_DOWNLOAD_PROGRESS,
// the part index, the part count and the part size as native 32-bit numbers, then the message's
// first 64 KiB), for the plug-ins that report progress from them.
class FrameReader
{
public:
    using Message = std::vector<std::uint8_t>;
    using LengthCheck = std::function<platform::Status(std::uint32_t announced)>;

    static constexpr std::uint32_t kNotePart = 65536;

    void SetLengthCheck(LengthCheck check) { m_check = std::move(check); }
    // Takes bytes of the stream and appends, in stream order, every message they complete, or a
    // progress note when they complete none but pass a 64 KiB mark. After a refused length the
    // reader holds nothing and refuses everything until Reset.
    platform::Status Append(const std::uint8_t* data, std::size_t length, std::vector<Message>& out);
    void Reset();
    // Bytes held of the message still arriving, its length included.
    std::size_t Held() const { return m_lengthBytes + m_message.size(); }

private:
    platform::Status TakeLength(const std::uint8_t*& data, std::size_t& length);
    Message ProgressNote() const;

    std::uint8_t m_length[4] = {};
    std::size_t m_lengthBytes = 0; // of the message now arriving
    std::uint32_t m_announced = 0;
    Message m_message; // filled as its bytes arrive, once its length was accepted
    LengthCheck m_check;
    std::optional<platform::Error> m_refused;
};

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The receiving half of PacketizedTCP's framing, read here so that a message's announced length
// is judged the moment it arrives: each message is a 32-bit length in network order, then that
// many bytes. A length the check refuses ends the stream before its bytes are kept. While a
// message arrives, RakNet's progress notes are made as PacketizedTCP makes them (ID_DOWNLOAD_PROGRESS,
// the part index, the part count and the part size as native 32-bit numbers, then the start of the
// message), for the plug-ins that report progress from them. PacketizedTCP copies the first 64 KiB
// into each note; the plug-ins read only the file header there, so a note carries its first
// kNoteHeadBytes and a large message is not copied a second time, 64 KiB per note.
//
// Bytes can be handed over (Append, one copy) or read by the caller straight into the message
// that is arriving (Room, then Filled): a large file chunk then goes from the socket to the file
// without being copied in between.
class FrameReader
{
public:
    // One message's bytes in a block of RakNet's allocator, so that a packet can own it as it is.
    class Message
    {
    public:
        Message() = default;
        explicit Message(std::size_t size);
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::uint8_t* data() { return m_data.get(); }
        const std::uint8_t* data() const { return m_data.get(); }
        const std::uint8_t* begin() const { return m_data.get(); }
        const std::uint8_t* end() const { return m_data.get() + m_size; }
        std::uint8_t operator[](std::size_t i) const { return m_data.get()[i]; }
        // Hands the block over; it is freed with rakFree_Ex, as a packet's data is.
        std::uint8_t* Release();

    private:
        struct Free
        {
            void operator()(std::uint8_t* p) const;
        };
        std::unique_ptr<std::uint8_t, Free> m_data;
        std::size_t m_size = 0;
    };
    using LengthCheck = std::function<platform::Status(std::uint32_t announced)>;

    static constexpr std::uint32_t kNotePart = 65536;
    // Room for the longest file header: a 511-byte name takes at most 16 bits a character.
    static constexpr std::uint32_t kNoteHeadBytes = 2048;

    void SetLengthCheck(LengthCheck check) { m_check = std::move(check); }
    // Takes bytes of the stream and appends, in stream order, every message they complete, or a
    // progress note when they complete none but pass a 64 KiB mark. After a refused length the
    // reader holds nothing and refuses everything until Reset.
    platform::Status Append(const std::uint8_t* data, std::size_t length, std::vector<Message>& out);
    // Where the rest of the message now arriving goes; empty while no accepted length is whole.
    std::span<std::uint8_t> Room();
    // `length` bytes were written at the start of Room(): as Append for one read of them.
    platform::Status Filled(std::size_t length, std::vector<Message>& out);
    void Reset();
    // Bytes held of the message still arriving, its length included.
    std::size_t Held() const { return m_lengthBytes + m_filled; }

private:
    platform::Status TakeLength(const std::uint8_t*& data, std::size_t& length);
    // Hands out the message once whole; true if it was.
    bool Complete(std::vector<Message>& out);
    void NoteProgress(std::size_t heldBefore, bool completed, std::vector<Message>& out) const;
    Message ProgressNote() const;

    std::uint8_t m_length[4] = {};
    std::size_t m_lengthBytes = 0; // of the message now arriving
    std::uint32_t m_announced = 0;
    Message m_message;        // of the announced size once its length was accepted
    std::size_t m_filled = 0; // bytes of it arrived
    LengthCheck m_check;
    std::optional<platform::Error> m_refused;
};

} // namespace autopatcher

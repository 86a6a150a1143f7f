#include <cstddef>
#include <cstdint>
#include <vector>

#include "autopatcher/wire/FrameReader.h"

// Input: one byte giving the size of each read from the socket (1 to 256), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    constexpr std::uint32_t kLimit = 4096;
    autopatcher::FrameReader reader;
    reader.SetLengthCheck([](std::uint32_t announced) {
        return announced > kLimit ? platform::Status(platform::Fail("too long")) : platform::Status();
    });
    std::vector<autopatcher::FrameReader::Message> out;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t length = std::min(piece, size - at);
        const bool accepted = static_cast<bool>(reader.Append(data + at, length, out));
        // Never more than one refused message's length and one message held; nothing after a refusal.
        if (reader.Held() > kLimit + 4 || (!accepted && reader.Held() != 0))
            __builtin_trap();
    }
    for (const auto& message : out) {
        if (message.size() > kLimit && message.size() != 1 + 12 + autopatcher::FrameReader::kNotePart)
            __builtin_trap(); // a message over the limit got through
    }
    return 0;
}

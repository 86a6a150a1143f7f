// libFuzzer target for one message parser, chosen at compile time by FUZZ_MESSAGE (the struct
// name). Properties: decoding never crashes or reads past the input, and whatever decodes
// re-encodes to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "autopatcher/wire/AutopatcherMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    autopatcher::FUZZ_MESSAGE message;
    if (!autopatcher::Decode(autopatcher::ByteView(data, size), message))
        return 0;
    const autopatcher::Bytes once = autopatcher::Encode(message);
    autopatcher::FUZZ_MESSAGE again;
    if (!autopatcher::Decode(once, again) || autopatcher::Encode(again) != once)
        std::abort();
    return 0;
}

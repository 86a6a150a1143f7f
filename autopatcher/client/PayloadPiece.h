#pragma once

#include <cstdint>
#include <string>

namespace autopatcher {

// Bytes of one file's payload as a transfer message carried them, already checked against the
// request: the whole payload (one message) or one chunk of it.
struct PayloadPiece
{
    std::uint16_t setId = 0;
    std::uint32_t index = 0;
    std::string name;
    std::uint8_t op = 0;
    std::uint32_t dataLength = 0; // of the whole payload
    std::uint32_t offset = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    bool last = true;
    bool chunked = false;
    std::uint32_t fileCount = 0;
    std::uint32_t totalBytes = 0;
};

} // namespace autopatcher

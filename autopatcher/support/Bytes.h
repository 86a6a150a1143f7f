#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace autopatcher {

// Raw bytes as every layer passes them: message payloads, file pieces, patches.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/Result.h"

namespace platform {

// What one read takes at most: the files read whole are settings and lists, never near this.
inline constexpr size_t kMaxWholeFileBytes = 64 * 1024 * 1024;

// Opens an existing regular file for reading and hands over its descriptor (the caller closes
// it). A directory, a FIFO, a device or a socket is refused before it is opened, and the open
// never waits: one swapped in between the check and the open is caught on the open file. A
// missing file fails with the code ENOENT, so that callers can tell "missing" from "unreadable".
Result<int> OpenRegularFile(const std::filesystem::path& path);

// The whole content of a regular file, refused as above or when it exceeds `maxBytes`.
Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t maxBytes = kMaxWholeFileBytes);

} // namespace platform

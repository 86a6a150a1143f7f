#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// A process-shared marker with the answer of a named mutex: whether another holder of the
// same name existed when it was opened. It is a lock file in a directory the caller names (the
// install folder's state directory), which every holder locks shared; the name "exists" while
// any process holds it, and vanishes with the last holder.
class NamedMutex
{
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False when the marker cannot be created at all; `alreadyExisted` then stays false.
    bool Open(const std::filesystem::path& directory, std::string_view name, bool& alreadyExisted);
    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace platform

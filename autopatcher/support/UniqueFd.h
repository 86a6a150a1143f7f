#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// An open file descriptor, closed when the owner goes; reads and writes that finish what they
// started (interrupted or short calls are resumed).
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

    // Reads until `n` bytes or the end of the file; false on a read error.
    static bool ReadFull(int fd, std::uint8_t* buf, std::size_t n, std::size_t& got);
    static bool WriteAll(int fd, const std::uint8_t* buf, std::size_t n);
    static platform::Result<std::vector<std::uint8_t>> ReadWhole(const std::string& path);
    // The error text for a failed system call: what was attempted and errno's words.
    static platform::Error Errno(const std::string& what);

private:
    int m_fd = -1;
};

} // namespace autopatcher

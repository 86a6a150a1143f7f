#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The sorted suffixes of one stretch of the old file (libdivsufsort), searched for the longest
// match of new bytes as bsdiff does: 4 bytes per old byte of the stretch.
class SuffixWindow
{
public:
    // Sorts the suffixes of `data`, the old file's bytes from `begin`; `data` must stay valid
    // while the window is searched. Lengths up to 2 GiB - 2.
    platform::Status Build(const std::uint8_t* data, std::size_t length, std::uint64_t begin);

    // The longest match of `target` in the stretch: its length, and in `pos` where it starts in
    // the old file.
    std::size_t Search(const std::uint8_t* target, std::size_t targetLength, std::uint64_t& pos) const;

    std::uint64_t Begin() const { return m_begin; }
    std::uint64_t End() const { return m_begin + m_length; }
    bool Built() const { return m_built; }

    static constexpr std::size_t kMaxLength = 0x7ffffffe;

private:
    std::vector<std::int32_t> m_suffixes; // [0] the empty suffix, then the sorted suffixes
    const std::uint8_t* m_data = nullptr;
    std::size_t m_length = 0;
    std::uint64_t m_begin = 0;
    bool m_built = false;
};

} // namespace autopatcher

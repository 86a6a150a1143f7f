#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The sorted suffixes of one stretch of the old file (libdivsufsort), searched for a match of new
// bytes as bsdiff does: 4 bytes per old byte of the stretch.
class SuffixWindow
{
public:
    // Sorts the suffixes of `data`, the old file's bytes from `begin`; `data` must stay valid
    // while the window is searched. Lengths up to 2 GiB - 2.
    platform::Status Build(const std::uint8_t* data, std::size_t length, std::uint64_t begin);

    // bsdiff's match of `target` in the stretch: its length, and in `pos` where it starts in the
    // old file. The longer match of the two suffixes a binary search ends between (the later on a
    // tie); usually the longest, but a suffix at the stretch's end that is a prefix of `target`
    // (as in a run of one byte) ends the search short of a longer match. The patches must be
    // bsdiff's own, so the search is too.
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

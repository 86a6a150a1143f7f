/*
 * Sorts the suffixes of one stretch of old bytes with libdivsufsort and searches them as bsdiff
 * does, giving the match length and its start as an old-file offset (the stretch's offset plus
 * `begin`).
 */
#include "autopatcher/diff/SuffixWindow.h"

#include <algorithm>
#include <cstring>

#include <divsufsort.h>

namespace autopatcher {

namespace {

// The int32 vector is handed to divsufsort as a saidx_t buffer, so the two must be the same size.
static_assert(sizeof(saidx_t) == sizeof(std::int32_t));

std::size_t MatchLength(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                        std::size_t bLength)
{
    const std::size_t n = std::min(aLength, bLength);
    return static_cast<std::size_t>(std::mismatch(a, a + n, b).first - a);
}

} // namespace

platform::Status SuffixWindow::Build(const std::uint8_t* data, std::size_t length, std::uint64_t begin)
{
    // Cleared first, so a failed build leaves the window unbuilt.
    m_built = false;
    if (length > kMaxLength)
        return platform::Fail("window too large for a suffix array");
    m_suffixes.resize(length + 1);
    // Slot 0 holds the empty suffix (index `length`), which sorts before every other, so the
    // search's lower end is always valid; divsufsort fills slots 1 to `length`.
    m_suffixes[0] = static_cast<std::int32_t>(length);
    if (length > 0 && divsufsort(data, reinterpret_cast<saidx_t*>(m_suffixes.data()) + 1,
                                 static_cast<saidx_t>(length)) != 0)
        return platform::Fail("suffix sorting failed");
    m_data = data;
    m_length = length;
    m_begin = begin;
    m_built = true;
    return {};
}

// Binary search over the sorted suffixes, then the better of the two neighbours (bsdiff's search).
std::size_t SuffixWindow::Search(const std::uint8_t* target, std::size_t targetLength,
                                 std::uint64_t& pos) const
{
    const std::int32_t* I = m_suffixes.data();
    std::size_t st = 0, en = m_length;
    // `st` and `en` close in until adjacent; a suffix equal to the target over `n` bytes moves
    // `en`, not `st`.
    while (en - st >= 2) {
        const std::size_t x = st + (en - st) / 2;
        const std::size_t suffix = static_cast<std::size_t>(I[x]);
        const std::size_t n = std::min(m_length - suffix, targetLength);
        if (std::memcmp(m_data + suffix, target, n) < 0)
            st = x;
        else
            en = x;
    }
    const std::size_t a = static_cast<std::size_t>(I[st]);
    const std::size_t b = static_cast<std::size_t>(I[en]);
    const std::size_t x = MatchLength(m_data + a, m_length - a, target, targetLength);
    const std::size_t y = MatchLength(m_data + b, m_length - b, target, targetLength);
    // On a tie the later suffix wins.
    if (x > y) {
        pos = m_begin + a;
        return x;
    }
    pos = m_begin + b;
    return y;
}

} // namespace autopatcher

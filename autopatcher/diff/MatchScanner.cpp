/*
 * Runs bsdiff's match loop over the new file and writes its control, diff and extra output through
 * three writers. Run walks new positions and enters each segment through the window pipeline,
 * which yields the old window to suffix-search and the anchor hits. At each position, Search finds
 * the longest old match, and oldscore decides whether that match beats continuing the previous
 * alignment. When it does, Emit extends the previous and the new match, settles their overlap and
 * writes one triple with its diff and extra bytes. m_lastScan, m_lastPos and m_lastOffset carry
 * the last emitted alignment between steps.
 */
#include "autopatcher/diff/MatchScanner.h"

#include <algorithm>

#include "autopatcher/diff/BzStreamWriter.h"
#include "autopatcher/support/ByteSource.h"

namespace autopatcher {

namespace {

// An anchor's hash covers the bytes ending at it; the match is tried from their first.
constexpr std::uint64_t kAnchorSpan = AnchorIndex::kHashBytes - 1;
// Size of the stack buffer that holds difference bytes on their way to the diff writer.
constexpr std::size_t kEmitBytes = 64 * 1024;

} // namespace

// The pipeline is built over the same two sources; Run calls IndexOld before the first segment is
// entered.
MatchScanner::MatchScanner(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows, Output output)
    : m_old(old), m_new(fresh), m_out(output), m_oldSize(static_cast<std::int64_t>(old.Size())),
      m_newSize(static_cast<std::int64_t>(fresh.Size())), m_windows(old, fresh, windows)
{
}

std::uint8_t MatchScanner::OldAt(std::int64_t x)
{
    return m_old.At(static_cast<std::uint64_t>(x));
}

std::uint8_t MatchScanner::NewAt(std::int64_t x)
{
    return m_new.At(static_cast<std::uint64_t>(x));
}

// Read errors make the sources give zeros; the scan stops at the next emission.
bool MatchScanner::Readable() const
{
    return m_old.ReadError().empty() && m_new.ReadError().empty();
}

// Reports the first error found, source read errors ahead of writer errors, and success when there
// is none.
platform::Status MatchScanner::Failure() const
{
    for (const ByteSource* source : {&m_old, &m_new})
        if (!source->ReadError().empty())
            return platform::Fail(source->ReadError());
    for (const BzStreamWriter* writer : {&m_out.control, &m_out.diff, &m_out.extra})
        if (!writer->Error().empty())
            return platform::Fail(writer->Error());
    return {};
}

platform::Status MatchScanner::EnterSegment(std::int64_t scan)
{
    // begin rounds scan down to its segment's start: with 56 MiB segments, scan at 60 MiB gives
    // begin 56 MiB and a segment end of 112 MiB, or the file size if smaller.
    const auto segmentBytes = static_cast<std::int64_t>(m_windows.SegmentBytes());
    const std::int64_t begin = scan - scan % segmentBytes;
    m_segmentEnd = std::min(begin + segmentBytes, m_newSize);
    // Matches may run on past the segment's end by the window's slack.
    const std::int64_t end =
        std::min(m_segmentEnd + static_cast<std::int64_t>(m_windows.SlackBytes()), m_newSize);
    // Up to kHistoryBytes before begin are loaded as well (none at begin 0), because anchors near
    // the segment start depend on the bytes before it.
    const std::int64_t from = begin - std::min(begin, static_cast<std::int64_t>(AnchorIndex::kHistoryBytes));
    // The new bytes are held from `from` up to `end`, so a match found near the segment's end may
    // run into the slack.
    const auto bytes = m_new.Load(static_cast<std::uint64_t>(from), static_cast<std::size_t>(end - from));
    if (!bytes)
        return bytes.Failure();
    m_newData = bytes.Value();
    m_newBegin = from;
    m_newEnd = end;
    const WindowPipeline::Segment segment{static_cast<std::uint64_t>(begin),
                                          static_cast<std::uint64_t>(m_segmentEnd), m_newData,
                                          static_cast<std::uint64_t>(from), m_lastOffset};
    // With a single window there are no far candidates, and the suffix search alone decides.
    if (auto entered = m_windows.Enter(segment); !entered || !m_windows.Windowed())
        return entered;
    const SuffixWindow& window = m_windows.Window();
    m_far.clear();
    m_nextFar = 0;
    // Hits inside the window are already reachable by the suffix search, so only the others are
    // kept. Each is moved back 63 bytes to the first byte its hash covers: a hit at new 1000, old
    // 5000 becomes (937, 4937).
    for (const AnchorIndex::Hit& hit : m_windows.Hits())
        if (hit.oldPos < window.Begin() || hit.oldPos >= window.End())
            m_far.push_back({hit.newPos - kAnchorSpan, hit.oldPos - kAnchorSpan});
    return Failure();
}

std::int64_t MatchScanner::MatchOld(std::int64_t oldPos, const std::uint8_t* target, std::int64_t length)
{
    // Compares in the contiguous runs that From exposes, stopping at the first differing byte or
    // at the old file's end.
    std::int64_t n = 0;
    while (n < length && oldPos + n < m_oldSize) {
        std::size_t available = 0;
        const std::uint8_t* old = m_old.From(static_cast<std::uint64_t>(oldPos + n), available);
        const std::int64_t k =
            std::min({static_cast<std::int64_t>(available), length - n, m_oldSize - oldPos - n});
        const std::int64_t same = std::mismatch(old, old + k, target + n).first - old;
        n += same;
        if (same < k)
            break;
    }
    return n;
}

std::int64_t MatchScanner::Search(std::int64_t scan, std::int64_t& pos)
{
    const std::uint8_t* target = m_newData + (scan - m_newBegin);
    const std::int64_t targetLength = m_newEnd - scan;
    std::uint64_t found = 0;
    std::int64_t len = static_cast<std::int64_t>(
        m_windows.Window().Search(target, static_cast<std::size_t>(targetLength), found));
    pos = static_cast<std::int64_t>(found);
    if (!m_windows.Windowed())
        return len;
    // Ties go to the suffix search, so a match inside the window is bsdiff's own.
    const auto consider = [&](std::int64_t oldPos) {
        if (oldPos < 0 || oldPos >= m_oldSize)
            return;
        const std::int64_t n = MatchOld(oldPos, target, std::min(targetLength, m_oldSize - oldPos));
        if (n > len) {
            len = n;
            pos = oldPos;
        }
    };
    // The previous alignment is always tried. If the last match mapped new 100 to old 400 (offset
    // 300), then scan 150 tries old 450.
    consider(scan + m_lastOffset);
    // Hits arrive in new-file order and scan only grows, so m_nextFar only moves forward.
    while (m_nextFar < m_far.size() && static_cast<std::int64_t>(m_far[m_nextFar].newPos) < scan)
        ++m_nextFar;
    for (std::size_t i = m_nextFar; i < m_far.size() && static_cast<std::int64_t>(m_far[i].newPos) == scan;
         ++i)
        consider(static_cast<std::int64_t>(m_far[i].oldPos));
    return len;
}

// Difference bytes are new minus old modulo 256; for example, new 0x10 against old 0x20 gives
// 0xF0.
bool MatchScanner::EmitDiff(std::int64_t length)
{
    std::uint8_t buffer[kEmitBytes];
    std::int64_t done = 0;
    while (done < length) {
        // A read error ends emission; Run then reports it through Failure.
        if (!Readable())
            return false;
        std::size_t newAvailable = 0, oldAvailable = 0;
        const std::uint8_t* fresh = m_new.From(static_cast<std::uint64_t>(m_lastScan + done), newAvailable);
        const std::uint8_t* old = m_old.From(static_cast<std::uint64_t>(m_lastPos + done), oldAvailable);
        const std::size_t n =
            std::min({newAvailable, oldAvailable, kEmitBytes, static_cast<std::size_t>(length - done)});
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<std::uint8_t>(fresh[i] - old[i]);
        if (!m_out.diff.Write(buffer, n))
            return false;
        done += static_cast<std::int64_t>(n);
    }
    return true;
}

bool MatchScanner::EmitExtra(std::int64_t from, std::int64_t length)
{
    while (length > 0) {
        if (!Readable())
            return false;
        std::size_t available = 0;
        const std::uint8_t* fresh = m_new.From(static_cast<std::uint64_t>(from), available);
        const std::size_t n = std::min(available, static_cast<std::size_t>(length));
        if (!m_out.extra.Write(fresh, n))
            return false;
        from += static_cast<std::int64_t>(n);
        length -= static_cast<std::int64_t>(n);
    }
    return true;
}

// How far the previous match reaches forward: where matching bytes most outnumber the others.
std::int64_t MatchScanner::ExtendForward(std::int64_t scan)
{
    // Keeps the length where twice the matches minus the length peaks. For the pattern match,
    // match, miss, match, the scores are 1, 2, 1, 2; a tie does not replace the earlier peak, so
    // lenf is 2.
    std::int64_t s = 0, Sf = 0, lenf = 0;
    for (std::int64_t i = 0; m_lastScan + i < scan && m_lastPos + i < m_oldSize;) {
        if (OldAt(m_lastPos + i) == NewAt(m_lastScan + i))
            ++s;
        ++i;
        if (s * 2 - i > Sf * 2 - lenf) {
            Sf = s;
            lenf = i;
        }
    }
    return lenf;
}

// How far the new match at `scan` reaches back, by the same score.
std::int64_t MatchScanner::ExtendBackward(std::int64_t scan, std::int64_t pos)
{
    std::int64_t s = 0, Sb = 0, lenb = 0;
    // Stops at the previous match's start and at the old file's start.
    for (std::int64_t i = 1; scan >= m_lastScan + i && pos >= i; ++i) {
        if (OldAt(pos - i) == NewAt(scan - i))
            ++s;
        if (s * 2 - i > Sb * 2 - lenb) {
            Sb = s;
            lenb = i;
        }
    }
    return lenb;
}

// Where the two extensions overlap, the split that keeps the most matching bytes.
void MatchScanner::SettleOverlap(std::int64_t& lenf, std::int64_t& lenb, std::int64_t scan, std::int64_t pos)
{
    if (m_lastScan + lenf <= scan - lenb)
        return;
    const std::int64_t overlap = (m_lastScan + lenf) - (scan - lenb);
    std::int64_t s = 0, Ss = 0, lens = 0;
    // Each overlap byte counts +1 if it matches the forward alignment and -1 if it matches the
    // backward one. lens is the prefix with the best net count: with overlap 3 and lens 1, lenf
    // loses 2 and lenb loses 1.
    for (std::int64_t i = 0; i < overlap; ++i) {
        if (NewAt(m_lastScan + lenf - overlap + i) == OldAt(m_lastPos + lenf - overlap + i))
            ++s;
        if (NewAt(scan - lenb + i) == OldAt(pos - lenb + i))
            --s;
        if (s > Ss) {
            Ss = s;
            lens = i + 1;
        }
    }
    lenf += lens - overlap;
    lenb -= lens;
}

// Writes the triple that takes the new file from the previous match to the one at `scan`.
bool MatchScanner::Emit(std::int64_t scan, std::int64_t pos)
{
    std::int64_t lenf = ExtendForward(scan);
    // When scan has reached the end of the new file, there is no new match to extend backward.
    std::int64_t lenb = scan < m_newSize ? ExtendBackward(scan, pos) : 0;
    SettleOverlap(lenf, lenb, scan, pos);
    // The new bytes between the forward extension and the backward start are copied into the extra
    // block verbatim.
    const std::int64_t extraLength = (scan - lenb) - (m_lastScan + lenf);
    std::uint8_t triple[24];
    BsDiff::EncodeNumber(lenf, triple);
    BsDiff::EncodeNumber(extraLength, triple + 8);
    // The old-file seek from the forward extension's end to the new match's start; it may be
    // negative.
    BsDiff::EncodeNumber((pos - lenb) - (m_lastPos + lenf), triple + 16);
    if (!EmitDiff(lenf) || !EmitExtra(m_lastScan + lenf, extraLength) || !m_out.control.Write(triple, 24))
        return false;
    m_lastScan = scan - lenb;
    m_lastPos = pos - lenb;
    m_lastOffset = pos - scan;
    return true;
}

platform::Status MatchScanner::Run()
{
    // The old file is indexed once, before any segment is entered.
    if (auto indexed = m_windows.IndexOld(); !indexed)
        return indexed;
    // bsdiff's loop: skip past each match, then look for the next place where a match beats the
    // current alignment (oldscore counts the bytes the alignment already matches).
    std::int64_t scan = 0, len = 0, pos = 0;
    while (scan < m_newSize) {
        std::int64_t oldscore = 0;
        // scan moves past the last match; scsc marks how far oldscore has counted.
        std::int64_t scsc = scan += len;
        for (; scan < m_newSize; ++scan) {
            // Whenever scan reaches the current segment's end, the next segment's bytes and window
            // are loaded.
            if (scan >= m_segmentEnd) {
                if (auto entered = EnterSegment(scan); !entered)
                    return entered;
            }
            len = Search(scan, pos);
            // oldscore counts the bytes the current alignment already matches, over the same span
            // as the new match.
            for (; scsc < scan + len; ++scsc)
                if (scsc + m_lastOffset < m_oldSize && OldAt(scsc + m_lastOffset) == NewAt(scsc))
                    ++oldscore;
            // Stop when the match equals the current alignment, or beats it by more than 8 bytes.
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            // Drops the byte at scan from oldscore before moving one position on.
            if (scan + m_lastOffset < m_oldSize && OldAt(scan + m_lastOffset) == NewAt(scan))
                --oldscore;
        }
        // A match that only repeats the current alignment is skipped, and scanning resumes after
        // it.
        if (len == oldscore && scan != m_newSize)
            continue;
        // When scan reaches the end of the new file, this final Emit writes the remaining tail.
        if (!Emit(scan, pos))
            return Failure();
    }
    return Failure();
}

} // namespace autopatcher

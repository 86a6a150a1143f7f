#include "autopatcher/diff/MatchScanner.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "autopatcher/diff/BzStreamWriter.h"
#include "autopatcher/support/ByteSource.h"

namespace autopatcher {

namespace {

// New bytes before a segment kept at hand: the anchors' hash needs them as history.
constexpr std::int64_t kHistoryBytes = 128;
// An anchor's hash covers the 64 bytes ending at it; the match is tried from their first.
constexpr std::uint64_t kAnchorSpan = 63;
constexpr std::size_t kEmitBytes = 64 * 1024;
// New files of at least this many windows' size have the next window sorted ahead.
constexpr std::uint64_t kSortAheadWindows = 4;
// Windows sorted ahead at the most, whatever is asked.
constexpr unsigned kMostAhead = 8;

// The longest segment asked for, within what one suffix array can hold with its slack.
std::uint64_t SegmentLimit(const BsDiffWindows& windows)
{
    return std::clamp<std::uint64_t>(windows.segmentBytes, 1, SuffixWindow::kMaxLength / 2);
}

// The new file cut into equal segments of at most `most` bytes, so that the last is no sliver
// costing a whole window of its own.
std::uint64_t EvenSegment(std::uint64_t newSize, std::uint64_t most)
{
    const std::uint64_t count = std::max<std::uint64_t>((newSize + most - 1) / most, 1);
    return std::max<std::uint64_t>((newSize + count - 1) / count, 1);
}

// Patch makers running in this process: a publication makes several at once, one a core.
std::atomic<unsigned> g_running{0};

struct Running
{
    Running() { ++g_running; }
    ~Running() { --g_running; }
};

} // namespace

MatchScanner::MatchScanner(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows, Output output)
    : m_old(old), m_new(fresh), m_out(output), m_oldSize(static_cast<std::int64_t>(old.Size())),
      m_newSize(static_cast<std::int64_t>(fresh.Size())),
      m_segmentBytes(EvenSegment(fresh.Size(), SegmentLimit(windows))),
      m_windowBytes(SegmentLimit(windows) +
                    std::min<std::uint64_t>(windows.slackBytes, SuffixWindow::kMaxLength / 2)),
      m_windowed(old.Size() > m_windowBytes), m_sortAhead(windows.sortAhead),
      m_aheadWindows(std::min(windows.aheadWindows, kMostAhead))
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

std::uint64_t MatchScanner::ChooseWindow(const std::vector<std::uint64_t>& oldPlaces,
                                         std::uint64_t windowBytes, std::uint64_t oldSize, std::size_t& held)
{
    held = 0;
    std::size_t bestFirst = 0;
    for (std::size_t first = 0, end = 0; first < oldPlaces.size(); ++first) {
        while (end < oldPlaces.size() && oldPlaces[end] < oldPlaces[first] + windowBytes)
            ++end;
        if (end - first > held) {
            held = end - first;
            bestFirst = first;
        }
    }
    if (held == 0 || oldSize <= windowBytes)
        return 0;
    const std::uint64_t middle = (oldPlaces[bestFirst] + oldPlaces[bestFirst + held - 1]) / 2;
    return std::min(middle - std::min(middle, windowBytes / 2), oldSize - windowBytes);
}

platform::Status MatchScanner::LoadWindow(std::uint64_t begin)
{
    const std::uint64_t length = WindowLength(begin);
    const auto bytes = m_old.Load(begin, static_cast<std::size_t>(length));
    if (!bytes)
        return bytes.Failure();
    return m_window.Build(bytes.Value(), static_cast<std::size_t>(length), begin);
}

// Where most of the segment's anchors point, unless the window already holds as many; with no
// anchor found, it stays (or follows the current alignment at the start).
bool MatchScanner::WindowMoves(std::uint64_t segmentBegin, const std::vector<AnchorIndex::Hit>& hits,
                               const Span* previous, std::uint64_t& begin)
{
    m_places.clear();
    for (const AnchorIndex::Hit& hit : hits)
        m_places.push_back(hit.oldPos);
    std::sort(m_places.begin(), m_places.end());
    std::size_t best = 0;
    begin = ChooseWindow(m_places, m_windowBytes, m_old.Size(), best);
    if (best == 0) {
        if (previous)
            return false;
        const std::int64_t aligned = static_cast<std::int64_t>(segmentBegin) + m_lastOffset;
        begin = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            aligned - static_cast<std::int64_t>((m_windowBytes - m_segmentBytes) / 2), 0,
            m_oldSize - static_cast<std::int64_t>(m_windowBytes)));
    } else if (previous) {
        const auto held = std::lower_bound(m_places.begin(), m_places.end(), previous->end) -
                          std::lower_bound(m_places.begin(), m_places.end(), previous->begin);
        if (static_cast<std::size_t>(held) >= best)
            return false;
    }
    return true;
}

platform::Status MatchScanner::PlaceWindow(std::uint64_t segmentBegin)
{
    std::optional<Span> current;
    if (m_window.Built())
        current = Span{m_window.Begin(), m_window.End()};
    std::uint64_t begin = 0;
    const bool moves = WindowMoves(segmentBegin, m_hits, current ? &*current : nullptr, begin);
    bool taken = false;
    if (moves) {
        const platform::Result<bool> ahead = TakeSortedAhead(segmentBegin, begin);
        if (!ahead)
            return ahead.Failure();
        taken = ahead.Value();
    }
    // The next windows sort while this one does, when it is not sorted already.
    PlanAhead(segmentBegin, moves ? Span{begin, begin + WindowLength(begin)} : *current);
    return moves && !taken ? LoadWindow(begin) : platform::Status{};
}

std::uint64_t MatchScanner::WindowLength(std::uint64_t begin) const
{
    return std::min<std::uint64_t>(m_windowBytes, m_old.Size() - begin);
}

std::size_t MatchScanner::AheadDepth() const
{
    switch (m_sortAhead) {
    case BsDiffWindows::SortAhead::Always:
        return m_aheadWindows;
    case BsDiffWindows::SortAhead::Never:
        return 0;
    case BsDiffWindows::SortAhead::WhenCoresAreSpare:
        break;
    }
    // Each window sorted ahead costs as much memory as the current one: worth it only where there
    // are many to sort (a 100 MB file would take twice the memory to save a third of the time).
    // The scan is a fifth of the work, so a maker keeps about as many sorts going as it has cores
    // to itself.
    if (static_cast<std::uint64_t>(m_newSize) < kSortAheadWindows * m_windowBytes)
        return 0;
    const unsigned cores = std::thread::hardware_concurrency() / std::max(1u, g_running.load());
    return cores >= 2 ? std::min<std::size_t>(m_aheadWindows, cores) : 0;
}

void MatchScanner::Ahead::Wait()
{
    if (!running)
        return;
    sorter.Wait();
    running = false;
}

// A slot no plan holds whose sorting has ended (one for a plan dropped may still be sorting).
MatchScanner::Ahead* MatchScanner::FreeSlot(std::size_t depth)
{
    for (const std::unique_ptr<Ahead>& slot : m_slots) {
        const bool held = std::any_of(m_plans.begin(), m_plans.end(),
                                      [&](const Plan& plan) { return plan.slot == slot.get(); });
        if (!held && !slot->running)
            return slot.get();
    }
    if (m_slots.size() >= depth)
        return nullptr;
    m_slots.push_back(std::make_unique<Ahead>());
    return m_slots.back().get();
}

// Plans the segments after this one, each judged from the window of the one before it; a window
// that moves is read and sorted on a slot's thread. The placement depends on a segment's anchors
// and the window before it, never on the scan, so a plan holds unless a long match skipped a
// segment and left another window than planned.
void MatchScanner::PlanAhead(std::uint64_t segmentBegin, Span window)
{
    const auto self = std::find_if(m_plans.begin(), m_plans.end(), [&](const Plan& plan) {
        return plan.segmentBegin == static_cast<std::int64_t>(segmentBegin);
    });
    if (self != m_plans.end() && self->window.begin == window.begin)
        m_plans.erase(m_plans.begin(), self + 1);
    else
        m_plans.clear();
    const std::size_t depth = AheadDepth();
    const auto segmentBytes = static_cast<std::int64_t>(m_segmentBytes);
    while (m_plans.size() < depth) {
        const std::int64_t next = m_plans.empty() ? static_cast<std::int64_t>(segmentBegin) + segmentBytes
                                                  : m_plans.back().segmentBegin + segmentBytes;
        if (next >= m_newSize)
            return;
        if (!m_plans.empty())
            window = m_plans.back().window;
        const std::int64_t from = next - std::min(next, kHistoryBytes);
        const std::int64_t to = std::min(next + segmentBytes, m_newSize);
        const auto fresh = m_new.ReadAhead(static_cast<std::uint64_t>(from),
                                           static_cast<std::size_t>(to - from), m_aheadNew);
        if (!fresh)
            return; // the segment reads them again and reports the error
        m_anchors.Find(fresh.Value(), static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(next),
                       static_cast<std::uint64_t>(to), m_aheadHits);
        std::uint64_t begin = 0;
        if (!WindowMoves(static_cast<std::uint64_t>(next), m_aheadHits, &window, begin)) {
            m_plans.push_back({next, window, nullptr});
            continue;
        }
        Ahead* slot = FreeSlot(depth);
        if (!slot)
            return;
        const auto length = static_cast<std::size_t>(WindowLength(begin));
        const auto old = m_old.ReadAhead(begin, length, slot->oldBytes);
        if (!old)
            return;
        slot->running = true;
        const std::uint8_t* data = old.Value();
        slot->sorter.Start(
            [slot, data, length, begin] { slot->sorted = slot->window.Build(data, length, begin); });
        m_plans.push_back({next, Span{begin, begin + length}, slot});
    }
}

platform::Result<bool> MatchScanner::TakeSortedAhead(std::uint64_t segmentBegin, std::uint64_t windowBegin)
{
    for (const Plan& plan : m_plans) {
        Ahead* slot = plan.slot;
        if (!slot || plan.segmentBegin != static_cast<std::int64_t>(segmentBegin) ||
            plan.window.begin != windowBegin)
            continue;
        slot->Wait();
        if (!slot->sorted)
            return slot->sorted.Failure();
        m_old.Adopt(windowBegin, static_cast<std::size_t>(plan.window.end - plan.window.begin),
                    slot->oldBytes);
        std::swap(m_window, slot->window);
        return true;
    }
    return false;
}

platform::Status MatchScanner::EnterSegment(std::int64_t scan)
{
    const auto segmentBytes = static_cast<std::int64_t>(m_segmentBytes);
    const std::int64_t begin = scan - scan % segmentBytes;
    m_segmentEnd = std::min(begin + segmentBytes, m_newSize);
    // Matches may run on past the segment's end by the window's slack.
    const std::int64_t end =
        std::min(m_segmentEnd + static_cast<std::int64_t>(m_windowBytes - m_segmentBytes), m_newSize);
    const std::int64_t from = begin - std::min(begin, kHistoryBytes);
    const auto bytes = m_new.Load(static_cast<std::uint64_t>(from), static_cast<std::size_t>(end - from));
    if (!bytes)
        return bytes.Failure();
    m_newData = bytes.Value();
    m_newBegin = from;
    m_newEnd = end;
    if (!m_windowed)
        return m_window.Built() ? platform::Status{} : LoadWindow(0);

    m_anchors.Find(m_newData, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(begin),
                   static_cast<std::uint64_t>(m_segmentEnd), m_hits);
    if (auto placed = PlaceWindow(static_cast<std::uint64_t>(begin)); !placed)
        return placed;
    m_far.clear();
    m_nextFar = 0;
    for (const AnchorIndex::Hit& hit : m_hits)
        if (hit.oldPos < m_window.Begin() || hit.oldPos >= m_window.End())
            m_far.push_back({hit.newPos - kAnchorSpan, hit.oldPos - kAnchorSpan});
    return Failure();
}

std::int64_t MatchScanner::MatchOld(std::int64_t oldPos, const std::uint8_t* target, std::int64_t length)
{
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
    std::int64_t len =
        static_cast<std::int64_t>(m_window.Search(target, static_cast<std::size_t>(targetLength), found));
    pos = static_cast<std::int64_t>(found);
    if (!m_windowed)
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
    consider(scan + m_lastOffset);
    while (m_nextFar < m_far.size() && static_cast<std::int64_t>(m_far[m_nextFar].newPos) < scan)
        ++m_nextFar;
    for (std::size_t i = m_nextFar; i < m_far.size() && static_cast<std::int64_t>(m_far[i].newPos) == scan;
         ++i)
        consider(static_cast<std::int64_t>(m_far[i].oldPos));
    return len;
}

bool MatchScanner::EmitDiff(std::int64_t length)
{
    std::uint8_t buffer[kEmitBytes];
    std::int64_t done = 0;
    while (done < length) {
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
    std::int64_t lenb = scan < m_newSize ? ExtendBackward(scan, pos) : 0;
    SettleOverlap(lenf, lenb, scan, pos);
    const std::int64_t extraLength = (scan - lenb) - (m_lastScan + lenf);
    std::uint8_t triple[24];
    BsDiff::EncodeNumber(lenf, triple);
    BsDiff::EncodeNumber(extraLength, triple + 8);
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
    const Running running;
    if (m_windowed) {
        if (auto built = m_anchors.Build(m_old); !built)
            return built;
    }
    // bsdiff's loop: skip past each match, then look for the next place where a match beats the
    // current alignment (oldscore counts the bytes the alignment already matches).
    std::int64_t scan = 0, len = 0, pos = 0;
    while (scan < m_newSize) {
        std::int64_t oldscore = 0;
        std::int64_t scsc = scan += len;
        for (; scan < m_newSize; ++scan) {
            if (scan >= m_segmentEnd) {
                if (auto entered = EnterSegment(scan); !entered)
                    return entered;
            }
            len = Search(scan, pos);
            for (; scsc < scan + len; ++scsc)
                if (scsc + m_lastOffset < m_oldSize && OldAt(scsc + m_lastOffset) == NewAt(scsc))
                    ++oldscore;
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            if (scan + m_lastOffset < m_oldSize && OldAt(scan + m_lastOffset) == NewAt(scan))
                --oldscore;
        }
        if (len == oldscore && scan != m_newSize)
            continue;
        if (!Emit(scan, pos))
            return Failure();
    }
    return Failure();
}

} // namespace autopatcher

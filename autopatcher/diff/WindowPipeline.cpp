#include "autopatcher/diff/WindowPipeline.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "autopatcher/support/ByteSource.h"

namespace autopatcher {

namespace {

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

} // namespace

WindowPipeline::WindowPipeline(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows)
    : m_old(old), m_new(fresh), m_oldSize(static_cast<std::int64_t>(old.Size())),
      m_newSize(static_cast<std::int64_t>(fresh.Size())),
      m_segmentBytes(EvenSegment(fresh.Size(), SegmentLimit(windows))),
      m_windowBytes(SegmentLimit(windows) +
                    std::min<std::uint64_t>(windows.slackBytes, SuffixWindow::kMaxLength / 2)),
      m_windowed(old.Size() > m_windowBytes), m_sortAhead(windows.sortAhead),
      m_aheadWindows(std::min(windows.aheadWindows, kMostAhead))
{
    ++g_running;
}

WindowPipeline::~WindowPipeline()
{
    --g_running;
}

platform::Status WindowPipeline::IndexOld()
{
    return m_windowed ? m_anchors.Build(m_old) : platform::Status{};
}

std::uint64_t WindowPipeline::ChooseWindow(const std::vector<std::uint64_t>& oldPlaces,
                                           std::uint64_t windowBytes, std::uint64_t oldSize,
                                           std::size_t& held)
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

platform::Status WindowPipeline::Enter(const Segment& segment)
{
    if (!m_windowed)
        return m_window.Built() ? platform::Status{} : LoadWindow(0);
    m_anchors.Find(segment.data, segment.dataBegin, segment.begin, segment.end, m_hits);
    return PlaceWindow(segment.begin, segment.alignment);
}

platform::Status WindowPipeline::LoadWindow(std::uint64_t begin)
{
    const std::uint64_t length = WindowLength(begin);
    const auto bytes = m_old.Load(begin, static_cast<std::size_t>(length));
    if (!bytes)
        return bytes.Failure();
    return m_window.Build(bytes.Value(), static_cast<std::size_t>(length), begin);
}

// Where most of the segment's anchors point, unless the window already holds as many; with no
// anchor found, it stays (or follows the current alignment at the start).
bool WindowPipeline::WindowMoves(std::uint64_t segmentBegin, const std::vector<AnchorIndex::Hit>& hits,
                                 const Span* previous, std::int64_t alignment, std::uint64_t& begin)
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
        const std::int64_t aligned = static_cast<std::int64_t>(segmentBegin) + alignment;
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

platform::Status WindowPipeline::PlaceWindow(std::uint64_t segmentBegin, std::int64_t alignment)
{
    std::optional<Span> current;
    if (m_window.Built())
        current = Span{m_window.Begin(), m_window.End()};
    std::uint64_t begin = 0;
    const bool moves = WindowMoves(segmentBegin, m_hits, current ? &*current : nullptr, alignment, begin);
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

std::uint64_t WindowPipeline::WindowLength(std::uint64_t begin) const
{
    return std::min<std::uint64_t>(m_windowBytes, m_old.Size() - begin);
}

std::size_t WindowPipeline::AheadDepth() const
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

void WindowPipeline::Ahead::Wait()
{
    if (!running)
        return;
    sorter.Wait();
    running = false;
}

// A slot no plan holds whose sorting has ended (one for a plan dropped may still be sorting).
WindowPipeline::Ahead* WindowPipeline::FreeSlot(std::size_t depth)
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
void WindowPipeline::PlanAhead(std::uint64_t segmentBegin, Span window)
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
    const auto history = static_cast<std::int64_t>(AnchorIndex::kHistoryBytes);
    while (m_plans.size() < depth) {
        const std::int64_t next = m_plans.empty() ? static_cast<std::int64_t>(segmentBegin) + segmentBytes
                                                  : m_plans.back().segmentBegin + segmentBytes;
        if (next >= m_newSize)
            return;
        if (!m_plans.empty())
            window = m_plans.back().window;
        const std::int64_t from = next - std::min(next, history);
        const std::int64_t to = std::min(next + segmentBytes, m_newSize);
        const auto fresh = m_new.ReadAhead(static_cast<std::uint64_t>(from),
                                           static_cast<std::size_t>(to - from), m_aheadNew);
        if (!fresh)
            return; // the segment reads them again and reports the error
        m_anchors.Find(fresh.Value(), static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(next),
                       static_cast<std::uint64_t>(to), m_aheadHits);
        std::uint64_t begin = 0;
        if (!WindowMoves(static_cast<std::uint64_t>(next), m_aheadHits, &window, 0, begin)) {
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

platform::Result<bool> WindowPipeline::TakeSortedAhead(std::uint64_t segmentBegin, std::uint64_t windowBegin)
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

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "autopatcher/diff/AnchorIndex.h"
#include "autopatcher/diff/BsDiff.h"
#include "autopatcher/diff/SuffixWindow.h"
#include "autopatcher/support/SideThread.h"
#include "platform/Result.h"

namespace autopatcher {

class ByteSource;

// Which stretch of the old file each segment of the new file is scanned against. The new file is
// cut into equal segments; each gets a window placed where most of its anchors point, or keeps the
// window of the segment before it when that holds as many. While a segment is scanned, the
// windows of the next ones (placed from their own anchors, the same way) are read and
// suffix-sorted on threads of their own; a segment takes such a window only when it was planned
// for that segment and that place, so the windows are the ones placed a segment at a time.
class WindowPipeline
{
public:
    WindowPipeline(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows);
    ~WindowPipeline();
    WindowPipeline(const WindowPipeline&) = delete;
    WindowPipeline& operator=(const WindowPipeline&) = delete;

    // Reads the old file once for its anchors, when it is larger than one window.
    platform::Status IndexOld();

    // New bytes in each segment (the last may be shorter).
    std::uint64_t SegmentBytes() const { return m_segmentBytes; }
    // Old bytes a window holds beyond its segment's length: how far a match may run past the
    // segment's end.
    std::uint64_t SlackBytes() const { return m_windowBytes - m_segmentBytes; }
    // Whether the old file is larger than one window; if not, every segment has all of it.
    bool Windowed() const { return m_windowed; }

    struct Segment
    {
        std::uint64_t begin;
        std::uint64_t end;
        // The new file's bytes from `dataBegin`, AnchorIndex::kHistoryBytes before `begin` where
        // the file has them, to `end` at least.
        const std::uint8_t* data;
        std::uint64_t dataBegin;
        // Old position minus new position of the scan's current alignment: where the first
        // window goes when its segment has no anchors.
        std::int64_t alignment;
    };
    // Makes Window() the window of `segment`, the one after the segment entered last (or the
    // first), and starts sorting the windows of the segments after it.
    platform::Status Enter(const Segment& segment);

    const SuffixWindow& Window() const { return m_window; }
    // The anchors of the segment entered last found in the old file, in new-file order (none when
    // the old file is not windowed).
    const std::vector<AnchorIndex::Hit>& Hits() const { return m_hits; }

    // Where a window of `windowBytes` should start to hold the most of `oldPlaces` (sorted), with
    // the places it holds centred; also how many it holds.
    static std::uint64_t ChooseWindow(const std::vector<std::uint64_t>& oldPlaces, std::uint64_t windowBytes,
                                      std::uint64_t oldSize, std::size_t& held);

private:
    // Where a window lies in the old file.
    struct Span
    {
        std::uint64_t begin;
        std::uint64_t end;
    };
    // A window of a next segment, sorted on a thread of its own (the thread declared last, so it
    // is joined before what it uses goes).
    struct Ahead
    {
        SuffixWindow window;
        std::vector<std::uint8_t> oldBytes;
        platform::Status sorted;
        bool running = false;
        SideThread sorter;

        void Wait();
    };
    // A segment planned ahead: the window it will have, and the slot sorting it if it moves.
    struct Plan
    {
        std::int64_t segmentBegin;
        Span window;
        Ahead* slot;
    };

    platform::Status PlaceWindow(std::uint64_t segmentBegin, std::int64_t alignment);
    // Whether a segment with these anchor hits moves the window from `previous` (none before the
    // first segment, which then follows `alignment` when it has no hits), and to where.
    bool WindowMoves(std::uint64_t segmentBegin, const std::vector<AnchorIndex::Hit>& hits,
                     const Span* previous, std::int64_t alignment, std::uint64_t& begin);
    std::size_t AheadDepth() const;
    // Starts sorting the windows the segments after `segmentBegin` will want, judged as Enter
    // will judge them from `window`, the one this segment has.
    void PlanAhead(std::uint64_t segmentBegin, Span window);
    Ahead* FreeSlot(std::size_t depth);
    // Makes the window sorted ahead for this segment the current one, if there is one.
    platform::Result<bool> TakeSortedAhead(std::uint64_t segmentBegin, std::uint64_t windowBegin);
    std::uint64_t WindowLength(std::uint64_t begin) const;
    platform::Status LoadWindow(std::uint64_t begin);

    ByteSource& m_old;
    ByteSource& m_new;
    const std::int64_t m_oldSize;
    const std::int64_t m_newSize;
    const std::uint64_t m_segmentBytes;
    const std::uint64_t m_windowBytes;
    const bool m_windowed;

    AnchorIndex m_anchors;
    SuffixWindow m_window;
    std::vector<AnchorIndex::Hit> m_hits;
    std::vector<std::uint64_t> m_places;

    const BsDiffWindows::SortAhead m_sortAhead;
    const std::size_t m_aheadWindows;
    std::vector<std::unique_ptr<Ahead>> m_slots;
    std::vector<Plan> m_plans;            // in segment order
    std::vector<std::uint8_t> m_aheadNew; // a planned segment's bytes, for its anchors
    std::vector<AnchorIndex::Hit> m_aheadHits;
};

} // namespace autopatcher

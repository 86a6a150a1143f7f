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

class BzStreamWriter;
class ByteSource;

// bsdiff 4.3's scan of the new file (find the longest old match, keep it when it beats the
// current alignment by more than 8 bytes, extend both ends by score, emit the control triple,
// the diff bytes and the extra bytes), run segment by segment against windows of the old file.
// Where the old file is larger than one window, two more candidates join the suffix search: the
// current alignment, which may run on past the window, and old places named by anchors, which
// find a block moved anywhere in the file.
class MatchScanner
{
public:
    struct Output
    {
        BzStreamWriter& control;
        BzStreamWriter& diff;
        BzStreamWriter& extra;
    };

    MatchScanner(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows, Output output);
    platform::Status Run();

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
    struct Ahead;

    platform::Status EnterSegment(std::int64_t scan);
    platform::Status PlaceWindow(std::uint64_t segmentBegin);
    // Whether a segment with these anchor hits moves the window from `previous` (none before the
    // first segment), and to where.
    bool WindowMoves(std::uint64_t segmentBegin, const std::vector<AnchorIndex::Hit>& hits,
                     const Span* previous, std::uint64_t& begin);
    std::size_t AheadDepth() const;
    // Starts sorting the windows the segments after `segmentBegin` will want, judged as
    // EnterSegment will judge them from `window`, the one this segment has.
    void PlanAhead(std::uint64_t segmentBegin, Span window);
    Ahead* FreeSlot(std::size_t depth);
    // Makes the window sorted ahead for this segment the current one, if there is one.
    platform::Result<bool> TakeSortedAhead(std::uint64_t segmentBegin, std::uint64_t windowBegin);
    std::uint64_t WindowLength(std::uint64_t begin) const;
    platform::Status LoadWindow(std::uint64_t begin);
    std::int64_t Search(std::int64_t scan, std::int64_t& pos);
    std::int64_t MatchOld(std::int64_t oldPos, const std::uint8_t* target, std::int64_t length);
    std::int64_t ExtendForward(std::int64_t scan);
    std::int64_t ExtendBackward(std::int64_t scan, std::int64_t pos);
    void SettleOverlap(std::int64_t& lenf, std::int64_t& lenb, std::int64_t scan, std::int64_t pos);
    bool Emit(std::int64_t scan, std::int64_t pos);
    bool EmitDiff(std::int64_t length);
    bool EmitExtra(std::int64_t from, std::int64_t length);
    bool Readable() const;
    platform::Status Failure() const;

    std::uint8_t OldAt(std::int64_t x);
    std::uint8_t NewAt(std::int64_t x);

    ByteSource& m_old;
    ByteSource& m_new;
    Output m_out;
    const std::int64_t m_oldSize;
    const std::int64_t m_newSize;
    const std::uint64_t m_segmentBytes;
    const std::uint64_t m_windowBytes;
    const bool m_windowed; // the old file is larger than one window

    AnchorIndex m_anchors;
    SuffixWindow m_window;
    std::vector<AnchorIndex::Hit> m_hits;
    std::vector<AnchorIndex::Hit> m_far; // hits outside the window, in new-file order
    std::size_t m_nextFar = 0;
    std::vector<std::uint64_t> m_places;

    // Windows of the next segments, each sorted on a thread of its own (declared last in the slot,
    // so the thread is joined before what it uses goes).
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
    const BsDiffWindows::SortAhead m_sortAhead;
    const std::size_t m_aheadWindows;
    std::vector<std::unique_ptr<Ahead>> m_slots;
    std::vector<Plan> m_plans;            // in segment order
    std::vector<std::uint8_t> m_aheadNew; // a planned segment's bytes, for its anchors
    std::vector<AnchorIndex::Hit> m_aheadHits;

    // The new bytes at hand: [m_newBegin, m_newEnd), the segment ending at m_segmentEnd.
    const std::uint8_t* m_newData = nullptr;
    std::int64_t m_newBegin = 0;
    std::int64_t m_newEnd = 0;
    std::int64_t m_segmentEnd = 0;

    // bsdiff's state between matches.
    std::int64_t m_lastScan = 0;
    std::int64_t m_lastPos = 0;
    std::int64_t m_lastOffset = 0;
};

} // namespace autopatcher

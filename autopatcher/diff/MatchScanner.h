#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "autopatcher/diff/AnchorIndex.h"
#include "autopatcher/diff/BsDiff.h"
#include "autopatcher/diff/WindowPipeline.h"
#include "platform/Result.h"

namespace autopatcher {

class BzStreamWriter;
class ByteSource;

// bsdiff 4.3's scan of the new file (find the longest old match, keep it when it beats the
// current alignment by more than 8 bytes, extend both ends by score, emit the control triple,
// the diff bytes and the extra bytes), run segment by segment against the windows of the old file
// that WindowPipeline places. Where the old file is larger than one window, two more candidates
// join the suffix search: the current alignment, which may run on past the window, and old places
// named by anchors, which find a block moved anywhere in the file.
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

private:
    platform::Status EnterSegment(std::int64_t scan);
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

    WindowPipeline m_windows;
    std::vector<AnchorIndex::Hit> m_far; // hits outside the window, in new-file order
    std::size_t m_nextFar = 0;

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

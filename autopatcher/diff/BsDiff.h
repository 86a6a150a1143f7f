#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// How the patch maker cuts large files: the new file is scanned in equal segments, each against a
// window of the old file placed where the segment's content lies (found through content-defined
// anchors), so memory stays near five bytes per window byte (and as much again for each window sorted
// ahead) whatever the files' sizes. An old file that fits one window is searched whole, as
// bsdiff does. Suffix sorting costs more per byte the larger the window (about 77 ns at 64 MiB
// against 130 at 256 MiB and over 200 at 1 GiB here).
struct BsDiffWindows
{
    // New bytes scanned against one window, at the most.
    std::uint64_t segmentBytes = std::uint64_t{56} << 20;
    // Old bytes a window holds beyond that, half on either side.
    std::uint64_t slackBytes = std::uint64_t{8} << 20;
    // Suffix sorting is most of the work; the windows of the next segments can be sorted on other
    // cores while this segment is scanned (the same patch, one more window's memory for each). By
    // default only for new files of several windows, while the patch makers running leave a core
    // spare for each.
    enum class SortAhead
    {
        WhenCoresAreSpare,
        Always,
        Never,
    };
    SortAhead sortAhead = SortAhead::WhenCoresAreSpare;
    // Windows sorted ahead at the most.
    unsigned aheadWindows = 2;
};

// Creates BSDIFF40 patches (bsdiff 4.3: a 32-byte header and three bzip2 streams), the format
// RakNet's client and Debian's bspatch apply. The suffix arrays come from libdivsufsort; the
// match search and the control/diff/extra split follow bsdiff 4.3, since no Debian library
// creates these patches (only the bsdiff program). Within one window the patches are bsdiff's
// own, byte for byte.
class BsDiff
{
public:
    static platform::Result<std::vector<std::uint8_t>> Create(std::span<const std::uint8_t> oldData,
                                                              std::span<const std::uint8_t> newData,
                                                              const BsDiffWindows& windows = {});

    // Reads the two files in windows and appends the patch to `patchFd` at its offset; the three
    // compressed blocks wait in unnamed temporary files in `spoolDirectory` until their lengths are
    // known. Files of any size; nothing of them is held whole. Nothing is written to `patchFd`
    // before the scan has succeeded; after a failure, what it holds past its offset is no patch.
    static platform::Status CreateFromFiles(const std::string& oldPath, const std::string& newPath,
                                            int patchFd, const std::string& spoolDirectory,
                                            const BsDiffWindows& windows = {});

    // bsdiff's 8-byte numbers: magnitude little-endian, sign in the top bit of the last byte.
    static void EncodeNumber(std::int64_t value, std::uint8_t* out);
};

} // namespace autopatcher

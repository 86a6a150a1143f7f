/*
 * Builds a BSDIFF40 patch from an old and a new byte source. A MatchScanner writes control
 * triples, difference bytes and extra bytes into the three bzip2 writers held in Blocks. Once all
 * three streams are finished, their compressed lengths go into the 32-byte header. Create keeps
 * the blocks in memory and returns header plus blocks as one vector. CreateFromFiles spools each
 * block to a temporary file and copies header and blocks to the descriptor only after the scan has
 * succeeded.
 */
#include "autopatcher/diff/BsDiff.h"

#include <array>

#include "autopatcher/diff/BzStreamWriter.h"
#include "autopatcher/diff/MatchScanner.h"
#include "autopatcher/support/ByteSource.h"

namespace autopatcher {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The three blocks of a patch, compressed as the scan makes them.
struct Blocks
{
    // Declared in the patch's block order; the header stores only the control and diff lengths, so
    // a reader finds the extra block as whatever follows them.
    BzStreamWriter control;
    BzStreamWriter diff;
    BzStreamWriter extra;

    // Must run before Make: Flush sends bytes to the spool only once it is set, so anything
    // flushed earlier would stay in memory.
    platform::Status Spool(const std::string& directory)
    {
        for (BzStreamWriter* block : {&control, &diff, &extra})
            if (auto spooled = block->SpoolTo(directory); !spooled)
                return spooled;
        return {};
    }

    // The scanner writes through references to these three writers; each Finish then ends its
    // stream, so Size() holds the final compressed length that Header reads.
    platform::Status Make(ByteSource& old, ByteSource& fresh, const BsDiffWindows& windows)
    {
        MatchScanner scanner(old, fresh, windows, {control, diff, extra});
        if (auto scanned = scanner.Run(); !scanned)
            return scanned;
        for (BzStreamWriter* block : {&control, &diff, &extra})
            if (auto finished = block->Finish(); !finished)
                return finished;
        return {};
    }

    // Magic at 0, control length at 8, diff length at 16 and new file size at 24, each in
    // EncodeNumber's form.
    std::array<std::uint8_t, 32> Header(std::uint64_t newSize) const
    {
        std::array<std::uint8_t, 32> header{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
        BsDiff::EncodeNumber(static_cast<std::int64_t>(control.Size()), header.data() + 8);
        BsDiff::EncodeNumber(static_cast<std::int64_t>(diff.Size()), header.data() + 16);
        BsDiff::EncodeNumber(static_cast<std::int64_t>(newSize), header.data() + 24);
        return header;
    }
};

} // namespace

// For example, 300 gives 2C 01 00 00 00 00 00 00 and -5 gives 05 00 00 00 00 00 00 80.
void BsDiff::EncodeNumber(std::int64_t value, std::uint8_t* out)
{
    std::uint64_t y = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(y & 0xff);
        y >>= 8;
    }
    if (value < 0)
        out[7] |= 0x80;
}

platform::Result<Bytes> BsDiff::Create(std::span<const std::uint8_t> oldData,
                                       std::span<const std::uint8_t> newData, const BsDiffWindows& windows)
{
    ByteSource old(oldData);
    ByteSource fresh(newData);
    Blocks blocks;
    if (auto made = blocks.Make(old, fresh, windows); !made)
        return made.Failure();
    const auto header = blocks.Header(newData.size());
    Bytes patch(header.begin(), header.end());
    // Reserving after the header is copied in lets the three blocks be appended without further
    // allocations.
    patch.reserve(header.size() + blocks.control.Size() + blocks.diff.Size() + blocks.extra.Size());
    for (const BzStreamWriter* block : {&blocks.control, &blocks.diff, &blocks.extra})
        patch.insert(patch.end(), block->Bytes().begin(), block->Bytes().end());
    return patch;
}

platform::Status BsDiff::CreateFromFiles(const std::string& oldPath, const std::string& newPath, int patchFd,
                                         const std::string& spoolDirectory, const BsDiffWindows& windows)
{
    auto old = ByteSource::Open(oldPath);
    if (!old)
        return old.Failure();
    auto fresh = ByteSource::Open(newPath);
    if (!fresh)
        return fresh.Failure();
    Blocks blocks;
    // Spooling is set before Make, so every compressed byte goes to a temporary file rather than
    // memory.
    if (auto spooled = blocks.Spool(spoolDirectory); !spooled)
        return spooled;
    if (auto made = blocks.Make(*old.Value(), *fresh.Value(), windows); !made)
        return made;
    const auto header = blocks.Header(fresh.Value()->Size());
    // The header travels as control's `before` bytes, so the descriptor receives header, control,
    // diff, extra in that order, and nothing at all if Make failed.
    if (auto copied = blocks.control.CopyTo(patchFd, header); !copied)
        return copied;
    if (auto copied = blocks.diff.CopyTo(patchFd); !copied)
        return copied;
    return blocks.extra.CopyTo(patchFd);
}

} // namespace autopatcher

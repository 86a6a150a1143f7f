/*
 * Applies a bsdiff 4 patch as a stream. ReadHeader checks the 32-byte header and derives the three
 * region lengths, then PatchRun opens a BzRegionReader on each of the control, diff and extra
 * regions. Run reads control triples; for each it emits add bytes (diff plus old file) and copy
 * bytes (from extra), then moves the old position by the seek. Output collects in OutputBuffer,
 * whose reserved room AddPiece and CopyPiece fill in place before it is written. Once the new size
 * is reached, every region must end exactly at a stream end.
 */
#include "autopatcher/patch/PatchApplier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "autopatcher/patch/BzRegionReader.h"

namespace autopatcher {

namespace {

constexpr std::size_t kHeaderBytes = 32;
// Largest piece filled and written at once; OutputBuffer reserves this much, so reserving one
// piece never outgrows its buffer.
constexpr std::size_t kPieceBytes = 1 << 20;
// Below this new size the regions are decompressed on the calling thread: starting threads would
// cost more than the small patch's whole work.
constexpr std::uint64_t kParallelFromBytes = 1 << 20;

// bsdiff numbers: 63-bit magnitude little-endian, sign in the top bit of the last byte.
std::int64_t ReadNumber(const std::uint8_t* p)
{
    // Example: bytes 05 00 00 00 00 00 00 80 build magnitude 0x8000000000000005; the top bit is
    // set, so the result is -5.
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t{1} << 63);
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// Adds `diff` to `target` byte-wise modulo 256, eight bytes at a time. Words of zero diff are
// skipped: a patch of a slightly changed file is mostly zeros, and adding zero keeps the old bytes.
void AddDiff(std::uint8_t* target, const std::uint8_t* diff, std::size_t length)
{
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t d = 0;
        std::memcpy(&d, diff + i, 8);
        if (d == 0)
            continue;
        std::uint64_t t = 0;
        std::memcpy(&t, target + i, 8);
        // Low seven bits of each byte add without crossing into the next byte; the top bit is
        // the sum's parity.
        t = ((t & kLow7) + (d & kLow7)) ^ ((t ^ d) & kHigh);
        std::memcpy(target + i, &t, 8);
    }
    // The last length mod 8 bytes are added one at a time.
    for (; i < length; ++i)
        target[i] = static_cast<std::uint8_t>(target[i] + diff[i]);
}

struct Header
{
    std::uint64_t controlLength = 0;
    std::uint64_t diffLength = 0;
    std::uint64_t extraLength = 0;
    std::uint64_t newSize = 0;
};

platform::Result<Header> ReadHeader(std::span<const std::uint8_t> patch)
{
    if (patch.size() < kHeaderBytes)
        return platform::Fail("patch shorter than its header");
    if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return platform::Fail("not a BSDIFF40 patch");
    const std::int64_t control = ReadNumber(patch.data() + 8);
    const std::int64_t diff = ReadNumber(patch.data() + 16);
    const std::int64_t newSize = ReadNumber(patch.data() + 24);
    if (control < 0 || diff < 0 || newSize < 0)
        return platform::Fail("negative length in the patch header");
    // Not negative, since the size check passed; the extra region takes whatever control and diff
    // leave. Example: a 132-byte patch has a 100-byte body, and control 30 with diff 50 leaves 20
    // extra bytes.
    const std::uint64_t body = patch.size() - kHeaderBytes;
    Header h;
    h.controlLength = static_cast<std::uint64_t>(control);
    h.diffLength = static_cast<std::uint64_t>(diff);
    // Checked as a difference, so control plus diff cannot overflow before the comparison.
    if (h.controlLength > body || h.diffLength > body - h.controlLength)
        return platform::Fail("patch header names regions beyond the patch");
    h.extraLength = body - h.controlLength - h.diffLength;
    // The new size is not bound by the patch size; it is enforced only as the control block runs.
    h.newSize = static_cast<std::uint64_t>(newSize);
    return h;
}

// Collects output into large writes.
class OutputBuffer
{
public:
    explicit OutputBuffer(const PatchApplier::NewWriter& writer) : m_writer(writer)
    {
        m_buffer.reserve(kPieceBytes);
    }
    // Room for `length` bytes at the buffer's end, after writing out what is there when it would
    // pass kPieceBytes; with length at most kPieceBytes the buffer stays within its reserved
    // capacity.
    std::uint8_t* Reserve(std::size_t length)
    {
        if (m_buffer.size() + length > kPieceBytes && !Flush())
            return nullptr;
        const std::size_t at = m_buffer.size();
        m_buffer.resize(at + length);
        return m_buffer.data() + at;
    }
    bool Flush()
    {
        if (m_buffer.empty())
            return true;
        const bool ok = m_writer(m_buffer.data(), m_buffer.size());
        // Cleared also when the writer fails; the false result then stops the run.
        m_buffer.clear();
        return ok;
    }

private:
    const PatchApplier::NewWriter& m_writer;
    std::vector<std::uint8_t> m_buffer;
};

// One application: the three regions, the output and the old file's position.
class PatchRun
{
public:
    // Every reader gets the read-ahead choice from the header, so a large patch runs three
    // decompression threads besides the caller. The old size is capped at INT64_MAX / 2 to stay a
    // valid signed position.
    PatchRun(std::span<const std::uint8_t> patch, const Header& header, std::uint64_t oldSize,
             const PatchApplier::OldReader& readOld, const PatchApplier::NewWriter& writeNew)
        : m_header(header), m_control(patch.data() + kHeaderBytes, header.controlLength, Ahead(header)),
          m_diff(patch.data() + kHeaderBytes + header.controlLength, header.diffLength, Ahead(header)),
          m_extra(patch.data() + kHeaderBytes + header.controlLength + header.diffLength, header.extraLength,
                  Ahead(header)),
          m_oldSize(static_cast<std::int64_t>(std::min<std::uint64_t>(oldSize, INT64_MAX / 2))),
          m_readOld(readOld), m_out(writeNew)
    {
    }

    platform::Status Run()
    {
        // Emit never lets m_newPos pass newSize, so the loop ends exactly at the new size.
        while (m_newPos < m_header.newSize) {
            std::array<std::uint8_t, 24> triple{};
            if (!m_control.Read(triple.data(), triple.size()))
                return platform::Fail("control block truncated or corrupt");
            const std::int64_t addLength = ReadNumber(triple.data());
            const std::int64_t copyLength = ReadNumber(triple.data() + 8);
            const std::int64_t seek = ReadNumber(triple.data() + 16);
            if (addLength < 0 || copyLength < 0)
                return platform::Fail("negative length in the control block");
            // Add bytes first, then copy bytes, then the seek; only the add bytes move the old
            // position.
            if (auto added = Emit(static_cast<std::uint64_t>(addLength), &PatchRun::AddPiece); !added)
                return added;
            if (auto copied = Emit(static_cast<std::uint64_t>(copyLength), &PatchRun::CopyPiece); !copied)
                return copied;
            // Keep the old position in a range where adding lengths cannot overflow.
            if (seek > INT64_MAX / 4 || seek < -(INT64_MAX / 4))
                return platform::Fail("seek out of range in the control block");
            m_oldPos += seek;
            if (m_oldPos > INT64_MAX / 4 || m_oldPos < -(INT64_MAX / 4))
                return platform::Fail("seek out of range in the control block");
        }
        // Trailing data, or a stream whose end and checksum have not been reached, fails here even
        // though every byte of the new file has been made.
        if (!m_control.Finish() || !m_diff.Finish() || !m_extra.Finish())
            return platform::Fail("patch streams do not end where the new file does");
        // The last buffered piece is written only after the regions checked out.
        if (!m_out.Flush())
            return platform::Fail("writing the new file failed");
        return {};
    }

private:
    using PieceFiller = platform::Status (PatchRun::*)(std::uint8_t* target, std::size_t length);

    // Example: a new size of 1 MiB reads ahead; one byte less decompresses on the caller's thread.
    static bool Ahead(const Header& h) { return h.newSize >= kParallelFromBytes; }

    // Appends `length` bytes to the new file, made piece by piece by `fill`.
    platform::Status Emit(std::uint64_t length, PieceFiller fill)
    {
        // m_newPos never exceeds newSize, so this subtraction cannot wrap.
        if (length > m_header.newSize - m_newPos)
            return platform::Fail("control block runs past the new size");
        while (length > 0) {
            // Example: 2.5 MiB is emitted as pieces of 1 MiB, 1 MiB and 0.5 MiB.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceBytes));
            std::uint8_t* target = m_out.Reserve(piece);
            if (!target)
                return platform::Fail("writing the new file failed");
            if (auto filled = (this->*fill)(target, piece); !filled)
                return filled;
            length -= piece;
            m_newPos += piece;
        }
        return {};
    }

    // Diff bytes added to old bytes; old bytes outside the old file count as zero. The old bytes
    // are read straight into the output.
    platform::Status AddPiece(std::uint8_t* target, std::size_t length)
    {
        // The diff region can return fewer bytes than asked at its chunk ends, so each pass
        // handles the n bytes it got.
        while (length > 0) {
            const std::uint8_t* diff = nullptr;
            std::size_t n = 0;
            if (!m_diff.Next(length, diff, n))
                return platform::Fail("diff block truncated or corrupt");
            const std::int64_t end = m_oldPos + static_cast<std::int64_t>(n);
            const std::int64_t from = std::max<std::int64_t>(m_oldPos, 0);
            // before, inside and after split the n bytes by where their old positions fall: below
            // zero, within the old file, at or past its end. Example: m_oldPos -2, n 10, old size
            // 5 gives 2, 5 (old 0 to 4) and 3; m_oldPos 7, n 4 gives 0, 0 and 4.
            const auto before =
                static_cast<std::size_t>(std::clamp<std::int64_t>(-m_oldPos, 0, end - m_oldPos));
            const auto inside =
                static_cast<std::size_t>(std::max<std::int64_t>(std::min(end, m_oldSize) - from, 0));
            const std::size_t after = n - before - inside;
            std::memcpy(target, diff, before);
            if (inside > 0) {
                if (!m_readOld(static_cast<std::uint64_t>(from), target + before, inside))
                    return platform::Fail("reading the old file failed");
                // The old bytes already sit in the output, so the diff is added in place.
                AddDiff(target + before, diff + before, inside);
            }
            std::memcpy(target + n - after, diff + n - after, after);
            // The old position advances by every add byte, inside the old file or not.
            m_oldPos += static_cast<std::int64_t>(n);
            target += n;
            length -= n;
        }
        return {};
    }

    platform::Status CopyPiece(std::uint8_t* target, std::size_t length)
    {
        // Extra bytes go to the output unchanged and leave the old position where it is.
        if (!m_extra.Read(target, length))
            return platform::Fail("extra block truncated or corrupt");
        return {};
    }

    const Header m_header;
    BzRegionReader m_control;
    BzRegionReader m_diff;
    BzRegionReader m_extra;
    const std::int64_t m_oldSize;
    const PatchApplier::OldReader& m_readOld;
    OutputBuffer m_out;
    std::uint64_t m_newPos = 0;
    std::int64_t m_oldPos = 0;
};

} // namespace

// Checks only the magic and the size's sign, not the region lengths that Apply checks.
bool PatchApplier::ReadNewSize(std::span<const std::uint8_t> patch, std::uint64_t& newSize)
{
    if (patch.size() < kHeaderBytes || std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return false;
    const std::int64_t n = ReadNumber(patch.data() + 24);
    if (n < 0)
        return false;
    newSize = static_cast<std::uint64_t>(n);
    return true;
}

platform::Status PatchApplier::Apply(std::span<const std::uint8_t> patch, std::uint64_t oldSize,
                                     const OldReader& readOld, const NewWriter& writeNew)
{
    // The header is checked before PatchRun is built, so no reader or thread starts for a
    // malformed header.
    const auto header = ReadHeader(patch);
    if (!header)
        return header.Failure();
    PatchRun run(patch, header.Value(), oldSize, readOld, writeNew);
    return run.Run();
}

} // namespace autopatcher

/*
 * Rebuilds a new file from an old one and a BSDIFF40 patch without holding either file whole. The
 * 32-byte header gives the lengths of the compressed control and diff regions and the new size;
 * the extra region is the rest of the patch. Each control triple says how many bytes to add from
 * diff onto old bytes, how many to copy from extra, and how far to move in the old file. BzRegion
 * decompresses each region on demand, and OutputBuffer batches output into writes of up to 1 MiB.
 * At the end, each region's stream must end exactly.
 */
#include "autopatcher/PatchApplier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <bzlib.h>

namespace autopatcher {

namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kPieceBytes = 1 << 20;

// bsdiff numbers: 63-bit magnitude little-endian, sign in the top bit of the last byte.
bool ReadNumber(const std::uint8_t* p, std::int64_t& out)
{
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t{1} << 63);
    out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// One bzip2 region of the patch, decompressed on demand. Streams concatenated inside a region are
// read on, as RakNet's own reader does for the extra region.
class BzRegion
{
public:
    BzRegion(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    ~BzRegion()
    {
        if (m_open)
            BZ2_bzDecompressEnd(&m_stream);
    }
    BzRegion(const BzRegion&) = delete;
    BzRegion& operator=(const BzRegion&) = delete;

    // Fills exactly `length` bytes, or fails when the region ends early or is corrupt.
    bool Read(std::uint8_t* out, std::size_t length)
    {
        // Decompresses straight into the caller's buffer. When a stream ends, the input it used is
        // added to m_consumed, so OpenNext starts the next concatenated stream right after it.
        while (length > 0) {
            if (!m_open && !OpenNext())
                return false;
            m_stream.next_out = reinterpret_cast<char*>(out);
            // avail_out is an unsigned int, so a request is handed over in chunks of at most 1
            // GiB.
            const unsigned int want = static_cast<unsigned int>(std::min<std::size_t>(length, 1u << 30));
            m_stream.avail_out = want;
            const int rc = BZ2_bzDecompress(&m_stream);
            const std::size_t got = want - m_stream.avail_out;
            out += got;
            length -= got;
            if (rc == BZ_STREAM_END) {
                m_consumed += m_passed - m_stream.avail_in;
                BZ2_bzDecompressEnd(&m_stream);
                m_open = false;
                continue;
            }
            if (rc != BZ_OK)
                return false;
            // Input used up without the stream's end: truncated.
            if (got == 0 && m_stream.avail_in == 0)
                return false;
        }
        return true;
    }

    // Whether the region's stream ends here, its checksum intact, with nothing left over.
    bool Finish()
    {
        // A stream that Read already closed after using input counts as ended.
        if (!m_open && m_consumed > 0)
            return true;
        if (!m_open && !OpenNext())
            return false;
        // Asking for one more byte tells the two cases apart: a stream with no more output reports
        // BZ_STREAM_END and leaves the spare slot unused, while any further byte means the region
        // produced more than was used.
        char spare = 0;
        m_stream.next_out = &spare;
        m_stream.avail_out = 1;
        const int rc = BZ2_bzDecompress(&m_stream);
        if (rc != BZ_STREAM_END || m_stream.avail_out != 1)
            return false;
        m_consumed += m_passed - m_stream.avail_in;
        BZ2_bzDecompressEnd(&m_stream);
        m_open = false;
        return true;
    }

private:
    bool OpenNext()
    {
        // Once every input byte of the region is used, no further stream can start, and Read
        // reports that as the region ending early.
        if (m_consumed >= m_size)
            return false;
        std::memset(&m_stream, 0, sizeof m_stream);
        if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK)
            return false;
        m_open = true;
        m_stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(m_data + m_consumed));
        // avail_in is 32 bits wide, so at most 0xffffffff bytes of the region are offered to one
        // stream.
        m_passed = static_cast<unsigned int>(std::min<std::size_t>(m_size - m_consumed, 0xffffffffu));
        m_stream.avail_in = m_passed;
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_consumed = 0;
    unsigned int m_passed = 0;
    bz_stream m_stream{};
    bool m_open = false;
};

// Collects output into large writes.
class OutputBuffer
{
public:
    explicit OutputBuffer(const PatchApplier::NewWriter& writer) : m_writer(writer)
    {
        m_buffer.reserve(kPieceBytes);
    }
    std::uint8_t* Reserve(std::size_t length)
    {
        // Every caller asks for at most kPieceBytes, so after a flush the request fits in the
        // reserved capacity. A returned pointer is valid only until the next Reserve.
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
        // The buffer is cleared even when the write fails; the failure goes back to the caller.
        m_buffer.clear();
        return ok;
    }

private:
    const PatchApplier::NewWriter& m_writer;
    std::vector<std::uint8_t> m_buffer;
};

} // namespace

bool PatchApplier::ReadNewSize(std::span<const std::uint8_t> patch, std::uint64_t& newSize)
{
    // Checks only the magic and the new-size field; the region lengths are checked in Apply.
    if (patch.size() < kHeaderBytes || std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return false;
    std::int64_t n = 0;
    ReadNumber(patch.data() + 24, n);
    if (n < 0)
        return false;
    newSize = static_cast<std::uint64_t>(n);
    return true;
}

platform::Status PatchApplier::Apply(std::span<const std::uint8_t> patch, std::uint64_t oldSize,
                                     const OldReader& readOld, const NewWriter& writeNew)
{
    if (patch.size() < kHeaderBytes)
        return platform::Fail("patch shorter than its header");
    if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return platform::Fail("not a BSDIFF40 patch");
    std::int64_t controlLength = 0, diffLength = 0, newSizeSigned = 0;
    ReadNumber(patch.data() + 8, controlLength);
    ReadNumber(patch.data() + 16, diffLength);
    ReadNumber(patch.data() + 24, newSizeSigned);
    // patch.size() is at least 32 here, so body cannot underflow.
    const std::uint64_t body = patch.size() - kHeaderBytes;
    if (controlLength < 0 || diffLength < 0 || newSizeSigned < 0)
        return platform::Fail("negative length in the patch header");
    // Comparing diffLength with body minus controlLength avoids adding the two, which could
    // overflow. With body 100 and controlLength 60, a diffLength of 41 is refused.
    if (static_cast<std::uint64_t>(controlLength) > body ||
        static_cast<std::uint64_t>(diffLength) > body - static_cast<std::uint64_t>(controlLength))
        return platform::Fail("patch header names regions beyond the patch");
    const std::uint64_t newSize = static_cast<std::uint64_t>(newSizeSigned);
    const std::uint8_t* base = patch.data() + kHeaderBytes;
    BzRegion control(base, static_cast<std::size_t>(controlLength));
    BzRegion diff(base + controlLength, static_cast<std::size_t>(diffLength));
    BzRegion extra(base + controlLength + diffLength,
                   static_cast<std::size_t>(body - static_cast<std::uint64_t>(controlLength + diffLength)));

    OutputBuffer out(writeNew);
    std::vector<std::uint8_t> oldPiece(kPieceBytes);
    std::uint64_t newPos = 0;
    std::int64_t oldPos = 0;
    // Capping the old size at INT64_MAX/2 keeps it a positive int64 to compare with oldPos.
    const auto oldSizeSigned = static_cast<std::int64_t>(std::min<std::uint64_t>(oldSize, INT64_MAX / 2));
    while (newPos < newSize) {
        std::array<std::uint8_t, 24> triple{};
        if (!control.Read(triple.data(), triple.size()))
            return platform::Fail("control block truncated or corrupt");
        std::int64_t addLength = 0, copyLength = 0, seek = 0;
        ReadNumber(triple.data(), addLength);
        ReadNumber(triple.data() + 8, copyLength);
        ReadNumber(triple.data() + 16, seek);
        if (addLength < 0 || copyLength < 0)
            return platform::Fail("negative length in the control block");
        if (static_cast<std::uint64_t>(addLength) > newSize - newPos)
            return platform::Fail("control block runs past the new size");

        // Diff bytes added to old bytes; old bytes outside the old file count as zero.
        std::uint64_t remaining = static_cast<std::uint64_t>(addLength);
        while (remaining > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceBytes));
            std::uint8_t* dst = out.Reserve(piece);
            if (!dst)
                return platform::Fail("writing the new file failed");
            if (!diff.Read(dst, piece))
                return platform::Fail("diff block truncated or corrupt");
            // Only the overlap of [oldPos, oldPos+piece) with [0, oldSize) is read. With oldPos
            // -3, a piece of 10 and an old size of 5, old bytes 0 to 4 are added at dst offsets 3
            // to 7.
            const std::int64_t from = std::max<std::int64_t>(oldPos, 0);
            const std::int64_t to =
                std::min<std::int64_t>(oldPos + static_cast<std::int64_t>(piece), oldSizeSigned);
            if (from < to) {
                const std::size_t n = static_cast<std::size_t>(to - from);
                if (!readOld(static_cast<std::uint64_t>(from), oldPiece.data(), n))
                    return platform::Fail("reading the old file failed");
                std::uint8_t* target = dst + (from - oldPos);
                for (std::size_t i = 0; i < n; ++i)
                    target[i] = static_cast<std::uint8_t>(target[i] + oldPiece[i]);
            }
            oldPos += static_cast<std::int64_t>(piece);
            remaining -= piece;
        }
        newPos += static_cast<std::uint64_t>(addLength);

        if (static_cast<std::uint64_t>(copyLength) > newSize - newPos)
            return platform::Fail("control block runs past the new size");
        remaining = static_cast<std::uint64_t>(copyLength);
        while (remaining > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceBytes));
            std::uint8_t* dst = out.Reserve(piece);
            if (!dst)
                return platform::Fail("writing the new file failed");
            if (!extra.Read(dst, piece))
                return platform::Fail("extra block truncated or corrupt");
            remaining -= piece;
        }
        newPos += static_cast<std::uint64_t>(copyLength);

        // Keep the old position in a range where adding lengths cannot overflow.
        if (seek > INT64_MAX / 4 || seek < -(INT64_MAX / 4))
            return platform::Fail("seek out of range in the control block");
        oldPos += seek;
        if (oldPos > INT64_MAX / 4 || oldPos < -(INT64_MAX / 4))
            return platform::Fail("seek out of range in the control block");
    }
    // Each region must end its current bzip2 stream exactly, so a patch whose streams hold more
    // output than the control triples used is refused.
    if (!control.Finish() || !diff.Finish() || !extra.Finish())
        return platform::Fail("patch streams do not end where the new file does");
    if (!out.Flush())
        return platform::Fail("writing the new file failed");
    return {};
}

} // namespace autopatcher

/*
 * Builds a BSDIFF40 patch that turns the old bytes into the new bytes. The old file is
 * suffix-sorted once with divsufsort, and the new file is scanned left to right. At each position,
 * Search finds the longest match anywhere in the old file. That match is compared with what simply
 * continuing the previous alignment would reproduce. When it wins by more than 8 bytes, the
 * segment is closed with a control triple: bytes to add from the diff block, bytes to copy from
 * the extra block, and a seek in the old file. The three blocks are bzip2-compressed one by one
 * and appended after a 32-byte header.
 */
#include "autopatcher/BsDiff.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <bzlib.h>
#include <divsufsort.h>

namespace autopatcher {

namespace {

using Bytes = std::vector<std::uint8_t>;

// bsdiff's 8-byte numbers: magnitude little-endian, sign in the top bit of the last byte.
void PutOff(std::int64_t x, std::uint8_t* out)
{
    // Magnitude first, then the sign bit; for example, -5 becomes 05 followed by six 00 bytes and
    // a last byte of 0x80.
    std::uint64_t y = x < 0 ? static_cast<std::uint64_t>(-x) : static_cast<std::uint64_t>(x);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(y & 0xff);
        y >>= 8;
    }
    if (x < 0)
        out[7] |= 0x80;
}

// One bzip2 stream, block size 9, as bsdiff writes each of its three blocks.
platform::Result<Bytes> Compress(const Bytes& in)
{
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK)
        return platform::Fail("bzip2 initialisation failed");
    // Starts a little above bzip2's worst-case growth, so one pass usually suffices; the doubling
    // below covers the rest.
    Bytes out(in.size() + in.size() / 100 + 1024);
    s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    s.avail_in = static_cast<unsigned>(in.size());
    std::size_t produced = 0;
    int rc = BZ_RUN_OK;
    do {
        if (produced == out.size())
            out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<char*>(out.data() + produced);
        // avail_out is an unsigned int, so each call is offered at most 1 GiB of the buffer.
        s.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size() - produced, 1u << 30));
        const unsigned before = s.avail_out;
        rc = BZ2_bzCompress(&s, BZ_FINISH);
        produced += before - s.avail_out;
    } while (rc == BZ_FINISH_OK);
    BZ2_bzCompressEnd(&s);
    if (rc != BZ_STREAM_END)
        return platform::Fail("bzip2 compression failed");
    out.resize(produced);
    return out;
}

// Counts the leading equal bytes, bounded by the shorter input; for example, "abcx" against "abcy"
// gives 3.
std::int64_t MatchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b, std::int64_t bSize)
{
    std::int64_t i = 0;
    const std::int64_t n = std::min(aSize, bSize);
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Longest match of `target` among the old file's suffixes I[st..en], by binary search.
std::int64_t Search(const saidx_t* I, const std::uint8_t* old, std::int64_t oldSize,
                    const std::uint8_t* target, std::int64_t targetSize, std::int64_t st, std::int64_t en,
                    std::int64_t& pos)
{
    // Narrows to two neighbouring suffixes around the target: those that compare below the
    // target's prefix move st, and those that tie or compare above move en.
    while (en - st >= 2) {
        const std::int64_t x = st + (en - st) / 2;
        const std::int64_t n = std::min<std::int64_t>(oldSize - I[x], targetSize);
        if (std::memcmp(old + I[x], target, static_cast<std::size_t>(n)) < 0)
            st = x;
        else
            en = x;
    }
    const std::int64_t x = MatchLength(old + I[st], oldSize - I[st], target, targetSize);
    const std::int64_t y = MatchLength(old + I[en], oldSize - I[en], target, targetSize);
    // The longer common prefix of the two neighbours wins, with ties going to en.
    if (x > y) {
        pos = I[st];
        return x;
    }
    pos = I[en];
    return y;
}

} // namespace

platform::Result<Bytes> BsDiff::Create(std::span<const std::uint8_t> oldSpan,
                                       std::span<const std::uint8_t> newSpan)
{
    // One below saidx_t's maximum, leaving room for the extra empty-suffix entry in I.
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<saidx_t>::max()) - 1;
    if (oldSpan.size() > kMax || newSpan.size() > kMax)
        return platform::Fail("file too large for a patch");
    const std::uint8_t* old = oldSpan.data();
    const std::uint8_t* nw = newSpan.data();
    const auto oldSize = static_cast<std::int64_t>(oldSpan.size());
    const auto newSize = static_cast<std::int64_t>(newSpan.size());

    // I[0] is the empty suffix, which sorts first; I[1..n] the suffixes of the old file.
    std::vector<saidx_t> I(static_cast<std::size_t>(oldSize) + 1);
    I[0] = static_cast<saidx_t>(oldSize);
    if (oldSize > 0 && divsufsort(old, I.data() + 1, static_cast<saidx_t>(oldSize)) != 0)
        return platform::Fail("suffix sorting failed");

    Bytes ctrl, db, eb;
    db.reserve(static_cast<std::size_t>(newSize));
    std::int64_t scan = 0, len = 0, pos = 0;
    std::int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
    while (scan < newSize) {
        std::int64_t oldscore = 0;
        // Jumps past the previous match; scsc marks how far oldscore has already been counted.
        std::int64_t scsc = scan += len;
        for (; scan < newSize; ++scan) {
            len = Search(I.data(), old, oldSize, nw + scan, newSize - scan, 0, oldSize, pos);
            // oldscore counts the bytes of the candidate match that the previous alignment
            // (lastoffset) already reproduces.
            for (; scsc < scan + len; ++scsc)
                if (scsc + lastoffset < oldSize && old[scsc + lastoffset] == nw[scsc])
                    ++oldscore;
            // A match no better than continuing the old alignment is skipped whole (see the
            // continue below). A match more than 8 bytes better closes a segment; for example, len
            // 20 against oldscore 10 does.
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            if (scan + lastoffset < oldSize && old[scan + lastoffset] == nw[scan])
                --oldscore;
        }
        if (len == oldscore && scan != newSize)
            continue;

        // Extends forward from lastscan along the previous alignment, keeping the length where
        // twice the matches minus the length peaks. For example, match, match, miss, miss gives
        // lenf 2.
        std::int64_t s = 0, Sf = 0, lenf = 0;
        for (std::int64_t i = 0; lastscan + i < scan && lastpos + i < oldSize;) {
            if (old[lastpos + i] == nw[lastscan + i])
                ++s;
            ++i;
            if (s * 2 - i > Sf * 2 - lenf) {
                Sf = s;
                lenf = i;
            }
        }
        std::int64_t lenb = 0;
        // Extends backward from the new match in the same way; at the end of the new file there is
        // no new match to extend.
        if (scan < newSize) {
            std::int64_t Sb = 0;
            s = 0;
            for (std::int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == nw[scan - i])
                    ++s;
                if (s * 2 - i > Sb * 2 - lenb) {
                    Sb = s;
                    lenb = i;
                }
            }
        }
        // When the two extensions overlap, the split point maximises forward matches minus
        // backward matches within the overlap.
        if (lastscan + lenf > scan - lenb) {
            const std::int64_t overlap = (lastscan + lenf) - (scan - lenb);
            std::int64_t Ss = 0, lens = 0;
            s = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i])
                    ++s;
                if (nw[scan - lenb + i] == old[pos - lenb + i])
                    --s;
                if (s > Ss) {
                    Ss = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        // Each diff byte is the difference modulo 256, which the applier adds back.
        for (std::int64_t i = 0; i < lenf; ++i)
            db.push_back(static_cast<std::uint8_t>(nw[lastscan + i] - old[lastpos + i]));
        // The new bytes between the two extensions are stored literally; the overlap step keeps
        // this count from going negative.
        const std::int64_t extraLen = (scan - lenb) - (lastscan + lenf);
        eb.insert(eb.end(), nw + lastscan + lenf, nw + lastscan + lenf + extraLen);

        std::uint8_t triple[24];
        PutOff(lenf, triple);
        PutOff(extraLen, triple + 8);
        PutOff((pos - lenb) - (lastpos + lenf), triple + 16);
        ctrl.insert(ctrl.end(), triple, triple + 24);

        // The next segment starts where this backward extension began, and the new alignment
        // becomes the baseline for oldscore.
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }

    const auto ctrlBz = Compress(ctrl);
    if (!ctrlBz)
        return ctrlBz.Failure();
    const auto dbBz = Compress(db);
    if (!dbBz)
        return dbBz.Failure();
    const auto ebBz = Compress(eb);
    if (!ebBz)
        return ebBz.Failure();
    // The header holds the magic, the control size at 8, the diff size at 16 and the new size at
    // 24; the extra block runs to the end of the patch.
    Bytes patch{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    patch.resize(32);
    PutOff(static_cast<std::int64_t>(ctrlBz.Value().size()), patch.data() + 8);
    PutOff(static_cast<std::int64_t>(dbBz.Value().size()), patch.data() + 16);
    PutOff(newSize, patch.data() + 24);
    patch.insert(patch.end(), ctrlBz.Value().begin(), ctrlBz.Value().end());
    patch.insert(patch.end(), dbBz.Value().begin(), dbBz.Value().end());
    patch.insert(patch.end(), ebBz.Value().begin(), ebBz.Value().end());
    return patch;
}

} // namespace autopatcher

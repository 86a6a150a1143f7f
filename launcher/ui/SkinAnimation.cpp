/*
 * Decodes every frame of a skin image with Qt's reader, then replaces the reader's delays with the
 * GIF's own stored hundredths when parsing the file yields exactly one delay per decoded frame.
 * Start resets to frame 0 and returns the first timer period. Each OnTimer call then shows the
 * frame queued as next and returns that frame's period, and does nothing while the intro runs.
 */
#include "SkinAnimation.h"

#include <QBuffer>
#include <QImageReader>

namespace {

const QImage kNoImage;

// Frame delays of a GIF in hundredths, straight from its graphic control blocks: Qt's reader
// reports a stored 0 as 100 ms, and a stored 0 has its own meaning here. Empty when the
// bytes are not a well-formed GIF.
std::vector<int> GifDelays(const QByteArray& gif)
{
    // Reads a byte as unsigned, so lengths and flags are never taken as negative.
    const auto byte = [&](qsizetype at) { return static_cast<unsigned char>(gif.at(at)); };
    const qsizetype size = gif.size();
    // The header is 13 bytes: the 6-byte signature and the 7-byte logical screen descriptor.
    if (size < 13 || !(gif.startsWith("GIF87a") || gif.startsWith("GIF89a")))
        return {};
    qsizetype at = 13;
    // A global colour table holds 3 bytes for each of 2^(n+1) entries; flags ending in 2 give 3*8
    // = 24 bytes.
    if (byte(10) & 0x80)
        at += 3 * (qsizetype(1) << ((byte(10) & 7) + 1));
    // Each sub-block starts with its length, and a zero length ends the chain; the final increment
    // steps past that zero.
    const auto skipSubBlocks = [&]() {
        while (at < size && byte(at) != 0)
            at += byte(at) + 1;
        ++at;
    };
    std::vector<int> delays;
    int pending = 0;
    while (at < size) {
        const unsigned char kind = byte(at++);
        if (kind == 0x3B) // trailer
            return delays;
        if (kind == 0x21 && at < size) {
            const unsigned char label = byte(at++);
            // Graphic control extension: the block size at `at` must be at least 4, and the delay
            // is little-endian at at+2 and at+3, so bytes 0x0A 0x00 give 10 hundredths.
            if (label == 0xF9 && at + 4 < size && byte(at) >= 4)
                pending = byte(at + 2) | (byte(at + 3) << 8);
            skipSubBlocks();
        } else if (kind == 0x2C && at + 9 <= size) {
            const unsigned char flags = byte(at + 8);
            at += 9;
            if (flags & 0x80)
                at += 3 * (qsizetype(1) << ((flags & 7) + 1));
            ++at; // LZW minimum code size
            skipSubBlocks();
            // The pending delay belongs only to the next image; an image without a control block
            // gets 0.
            delays.push_back(pending);
            pending = 0;
        } else {
            // Any other block kind means the bytes are not a GIF this parser follows.
            return {};
        }
    }
    // The bytes ran out before the trailer.
    return {};
}

int DelayAt(const std::vector<int>& delays, int index)
{
    // An index outside the table counts as a stored 0.
    return index >= 0 && index < static_cast<int>(delays.size()) ? delays[static_cast<size_t>(index)] : 0;
}

} // namespace

void SkinAnimation::Load(const QByteArray& bytes)
{
    m_frames.clear();
    m_delays.clear();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    for (;;) {
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        // The reader reports milliseconds; the format stores hundredths.
        const int delayMs = reader.nextImageDelay();
        m_frames.push_back(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        // For example, a reported 120 ms becomes 12; a reported 0 or less stays 0.
        m_delays.push_back(delayMs > 0 ? delayMs / 10 : 0);
        if (!reader.supportsAnimation() || !reader.canRead())
            break;
    }
    // Only images with several frames are parsed again. A non-GIF yields no delays, so it keeps
    // the reader's values.
    if (m_frames.size() > 1) {
        const std::vector<int> stored = GifDelays(bytes);
        if (stored.size() == m_frames.size())
            m_delays = stored;
    }
    m_selected = 0;
    m_next = 0;
}

void SkinAnimation::SetFrames(std::vector<QImage> frames, std::vector<int> delaysHundredths)
{
    m_frames = std::move(frames);
    m_delays = std::move(delaysHundredths);
    m_selected = 0;
    m_next = 0;
}

std::optional<int> SkinAnimation::Start()
{
    if (FrameCount() <= 1)
        return std::nullopt;
    m_selected = 0;
    m_next = 1;
    const int first = DelayAt(m_delays, 0);
    // The first period takes the stored value as milliseconds, later ones as five times it.
    return first != 0 ? first : 100;
}

std::optional<int> SkinAnimation::OnTimer(bool introRunning)
{
    if (introRunning || FrameCount() <= 1)
        return std::nullopt;
    // Start set m_next to 1, so with three frames the ticks show frames 1, 2, 0, 1 and so on.
    m_selected = m_next;
    const int delay = DelayAt(m_delays, m_selected);
    m_next = (m_next + 1) % FrameCount();
    // A stored 10 gives 50 ms; a stored 0 gives 100 ms.
    return delay != 0 ? delay * 5 : 100;
}

const QImage& SkinAnimation::Current() const
{
    // Before any frame is loaded, Current returns a shared null image.
    if (m_selected < 0 || m_selected >= FrameCount())
        return kNoImage;
    return m_frames[static_cast<size_t>(m_selected)];
}

#include "SkinAnimation.h"

#include <QBuffer>
#include <QImageReader>

namespace {

const QImage kNoImage;

int DelayAt(const std::vector<int>& delays, int index)
{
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
        m_delays.push_back(delayMs > 0 ? delayMs / 10 : 0);
        if (!reader.supportsAnimation() || !reader.canRead())
            break;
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
    m_selected = m_next;
    const int delay = DelayAt(m_delays, m_selected);
    m_next = (m_next + 1) % FrameCount();
    return delay != 0 ? delay * 5 : 100;
}

const QImage& SkinAnimation::Current() const
{
    if (m_selected < 0 || m_selected >= FrameCount())
        return kNoImage;
    return m_frames[static_cast<size_t>(m_selected)];
}

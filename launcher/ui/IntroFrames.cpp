#include "IntroFrames.h"

#include <algorithm>

namespace {
constexpr int kAhead = 2;
// The frames are stored as JPEG. Named, the reader starts with that decoder instead of loading
// every image plugin to guess; a frame in another format is still read, after the guess.
constexpr const char* kStoredFormat = "jpeg";
} // namespace

IntroFrames::IntroFrames() : m_helper([this] { Run(); }) {}

IntroFrames::~IntroFrames()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_helper.join();
}

void IntroFrames::Load(int firstId, int count, const QString& root)
{
    std::vector<QByteArray> frames(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        skin::LoadSkinImageBytes(firstId + i, frames[static_cast<size_t>(i)], root);
    SetStoredFrames(std::move(frames));
}

void IntroFrames::SetStoredFrames(std::vector<QByteArray> frames)
{
    std::unique_lock lock(m_mutex);
    m_wanted.clear();
    m_wake.wait(lock, [&] { return m_decoding < 0; });
    m_ready.clear();
    m_stored = std::move(frames);
    m_size = {};
    m_sizeKnown = m_stored.empty();
    // The first frame is wanted at once: the helper starts on it now, and its size is the
    // intro's (found while the caller goes on with other start-up work).
    if (!m_stored.empty())
        m_wanted.push_back(0);
    lock.unlock();
    m_wake.notify_all();
}

QSize IntroFrames::FrameSize() const
{
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return m_sizeKnown; });
    return m_size;
}

void IntroFrames::Store(int i, QImage frame)
{
    if (i == 0 && !m_sizeKnown) {
        m_size = frame.isNull() ? QSize() : frame.size();
        m_sizeKnown = true;
    }
    m_ready[i] = std::move(frame);
}

QImage IntroFrames::Frame(int i)
{
    if (i < 0 || i >= Count())
        return {};
    QImage frame;
    {
        std::unique_lock lock(m_mutex);
        // The helper may be halfway through this very frame: waiting is cheaper than
        // decoding it a second time.
        m_wake.wait(lock, [&] { return m_decoding != i; });
        const auto it = m_ready.find(i);
        if (it != m_ready.end())
            frame = it->second;
        // Frames before i are never shown again.
        m_ready.erase(m_ready.begin(), m_ready.lower_bound(i));
    }
    if (frame.isNull() && !m_stored[static_cast<size_t>(i)].isEmpty()) {
        frame = Decode(i);
        {
            std::lock_guard lock(m_mutex);
            Store(i, frame);
        }
        m_wake.notify_all();
    }
    Prefetch(i + 1);
    return frame;
}

void IntroFrames::Prefetch(int from)
{
    {
        std::lock_guard lock(m_mutex);
        m_wanted.clear();
        for (int i = from; i < std::min(from + kAhead, Count()); ++i) {
            if (!m_ready.count(i) && !m_stored[static_cast<size_t>(i)].isEmpty())
                m_wanted.push_back(i);
        }
    }
    m_wake.notify_all();
}

void IntroFrames::Release()
{
    std::unique_lock lock(m_mutex);
    m_wanted.clear();
    m_wake.wait(lock, [&] { return m_decoding < 0; });
    m_ready.clear();
    std::vector<QByteArray>().swap(m_stored);
}

void IntroFrames::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || !m_wanted.empty(); });
        if (m_stop)
            return;
        const int i = m_wanted.front();
        m_wanted.erase(m_wanted.begin());
        if (m_ready.count(i))
            continue;
        m_decoding = i;
        lock.unlock();
        QImage frame = Decode(i);
        lock.lock();
        m_decoding = -1;
        Store(i, std::move(frame));
        m_wake.notify_all();
    }
}

QImage IntroFrames::Decode(int i) const
{
    return skin::AlphaFromBlue(QImage::fromData(m_stored[static_cast<size_t>(i)], kStoredFormat));
}

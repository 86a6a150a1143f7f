#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>
#include <vector>

// The skin image with all its frames, and the frame animation of a skin that has several.
// Delays are kept in hundredths of a second, as the image format stores them.
class SkinAnimation
{
public:
    // Decodes every frame of `bytes` (premultiplied ARGB). An undecodable image leaves no frame.
    void Load(const QByteArray& bytes);
    // For tests and single images.
    void SetFrames(std::vector<QImage> frames, std::vector<int> delaysHundredths);

    // The first period of the animation timer in milliseconds, or nothing when the skin
    // has at most one frame. Selects frame 0.
    std::optional<int> Start();
    // One tick of the animation timer, given whether the intro still runs. Returns the next
    // period, or nothing to keep the current one (during the intro).
    std::optional<int> OnTimer(bool introRunning);

    const QImage& Current() const;
    int FrameCount() const { return static_cast<int>(m_frames.size()); }
    int SelectedFrame() const { return m_selected; }
    const std::vector<int>& Delays() const { return m_delays; }

private:
    std::vector<QImage> m_frames;
    std::vector<int> m_delays;
    int m_selected = 0;
    int m_next = 0;
};

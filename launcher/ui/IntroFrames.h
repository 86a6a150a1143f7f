#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "SkinImage.h"

// The intro frames kept as their stored (JPEG) bytes, about 5 % of their decoded size.
// A frame is decoded and converted (alpha from blue) when asked for; a helper thread
// prepares the next two ahead so the 40 ms tick only draws. The result is the same as
// decoding all frames up front.
class IntroFrames
{
public:
    IntroFrames();
    ~IntroFrames();
    IntroFrames(const IntroFrames&) = delete;
    IntroFrames& operator=(const IntroFrames&) = delete;

    // Reads the stored bytes of images first..first+count-1 and starts decoding the first.
    // Missing ones stay empty and draw nothing.
    void Load(int firstId, int count, const QString& root = skin::DefaultImageRoot());
    void SetStoredFrames(std::vector<QByteArray> frames); // for tests and benchmarks

    // Frame i, converted; null when missing or undecodable. Starts preparing i+1 and i+2.
    QImage Frame(int i);
    // The size of the first frame, invalid when it is missing or undecodable. Waits for its
    // decoding, which started when the frames were set.
    QSize FrameSize() const;
    int Count() const { return static_cast<int>(m_stored.size()); }
    // The intro ran once and is over: drops every byte and every prepared frame.
    void Release();

private:
    void Prefetch(int from);
    void Store(int i, QImage frame); // with the mutex held
    void Run();
    QImage Decode(int i) const;

    std::vector<QByteArray> m_stored; // read only while the helper thread runs

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    QSize m_size;
    bool m_sizeKnown = true; // the first frame was decoded (or there is none)
    std::map<int, QImage> m_ready;
    std::vector<int> m_wanted; // frames to prepare, nearest first
    int m_decoding = -1;       // frame the helper is decoding now
    bool m_stop = false;
    std::thread m_helper;
};

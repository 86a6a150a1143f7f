#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

// What the patch worker and the core resource check show the player: three text slots and
// two fractions. Written from the worker thread, read by the window every tick.
class StatusModel
{
public:
    enum Slot
    {
        StatusLine = 0,
        CountLine = 1,
        PercentLine = 2
    };

    StatusModel();

    // `ansiText` is GBK bytes. Any slot outside 0..2 changes nothing. Never waits on the window.
    void SetStatusText(int slot, std::string_view ansiText);
    void SetStatusTextUnicode(int slot, const QString& text);

    QString Text(int slot) const;
    std::array<QString, 3> Texts() const;
    // Slot texts set since construction: what the window has to take up, at most once a tick.
    std::uint64_t TextWrites() const { return m_textWrites.load(); }

    // Whole-value stores and loads; writers keep them within 0..1.
    std::atomic<float> overallProgress{0.0f};
    std::atomic<float> fileProgress{0.0f};

private:
    mutable std::mutex m_mutex; // guards the slot texts only; held for a copy, never across drawing
    std::array<QString, 3> m_texts;
    std::atomic<std::uint64_t> m_textWrites{0};
};

#include "StatusThrottle.h"

#include "launcher/core/StatusModel.h"

StatusThrottle::StatusThrottle(StatusModel& model, std::chrono::milliseconds interval, Clock clock)
    : m_model(model), m_interval(interval),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void StatusThrottle::Set(int slot, std::string_view ansiText)
{
    if (slot < 0 || slot >= static_cast<int>(m_held.size()))
        return;
    Held& held = m_held[static_cast<std::size_t>(slot)];
    held.text.assign(ansiText); // keeps its buffer: no allocation per file once names fit
    held.pending = true;
    if (!m_lastHandOver || m_clock() - *m_lastHandOver >= m_interval)
        Flush();
}

void StatusThrottle::Flush()
{
    bool handedOver = false;
    for (std::size_t slot = 0; slot < m_held.size(); ++slot) {
        Held& held = m_held[slot];
        if (!held.pending)
            continue;
        m_model.SetStatusText(static_cast<int>(slot), held.text);
        held.pending = false;
        handedOver = true;
    }
    // Only a hand-over starts the interval: a text after a quiet spell shows at once.
    if (handedOver)
        m_lastHandOver = m_clock();
}

/*
 * Counts running patch sessions and queues waiting requests' callbacks, all under one mutex. A
 * caller tries TryTake first and falls back to Wait, and it may later Cancel its ticket. Each
 * finished session calls Release, which hands its slot straight to the oldest waiter.
 */
#include "autopatcher/server/SessionSlots.h"

#include <algorithm>

namespace autopatcher {

SessionSlots::SessionSlots(unsigned max, std::size_t maxWaiting) : m_max(max), m_maxWaiting(maxWaiting) {}

bool SessionSlots::TryTake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Waiters go first: a newcomer does not overtake the queue.
    if (!m_waiting.empty() || (m_max != 0 && m_running >= m_max))
        return false;
    ++m_running;
    return true;
}

std::uint64_t SessionSlots::Wait(std::function<void()> granted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With maxWaiting 0, no request is ever queued.
    if (m_waiting.size() >= m_maxWaiting)
        return 0;
    // Tickets start at 1, which leaves 0 free to mean a full queue.
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back(Waiter{ticket, std::move(granted)});
    return ticket;
}

bool SessionSlots::Cancel(std::uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                           [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == m_waiting.end())
        return false;
    m_waiting.erase(it);
    return true;
}

void SessionSlots::Release()
{
    std::function<void()> granted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.empty()) {
            // Keeps an extra Release from taking the count below zero.
            if (m_running > 0)
                --m_running;
            return;
        }
        granted = std::move(m_waiting.front().granted); // the slot passes on; the count stays
        m_waiting.pop_front();
    }
    // Called after the lock is dropped, so the callback may call back into these slots without
    // deadlocking.
    granted();
}

std::size_t SessionSlots::Running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

std::size_t SessionSlots::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting.size();
}

} // namespace autopatcher

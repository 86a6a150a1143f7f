#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace autopatcher {

// Patch sessions that may send at once, and the requests waiting for one in arrival order.
// Nothing is sent to a waiting client (RakNet's server does the same; its client just waits).
class SessionSlots
{
public:
    // max 0: no limit. maxWaiting: beyond it a request is turned away.
    SessionSlots(unsigned max, std::size_t maxWaiting);

    bool TryTake();
    // Queues `granted`, called (on whatever thread frees a slot) once the slot is the caller's.
    // Returns a ticket for Cancel, or 0 when the queue is full.
    std::uint64_t Wait(std::function<void()> granted);
    // Withdraws a waiting request; false when its slot was already granted.
    bool Cancel(std::uint64_t ticket);
    // Frees a slot: the first waiter gets it, or it becomes free.
    void Release();

    std::size_t Running() const;
    std::size_t Waiting() const;

private:
    struct Waiter
    {
        std::uint64_t ticket = 0;
        std::function<void()> granted;
    };

    const unsigned m_max;
    const std::size_t m_maxWaiting;
    mutable std::mutex m_mutex; // guards everything below
    std::size_t m_running = 0;
    std::deque<Waiter> m_waiting;
    std::uint64_t m_nextTicket = 1;
};

} // namespace autopatcher

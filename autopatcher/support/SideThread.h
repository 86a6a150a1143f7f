#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace autopatcher {

// One thread kept for work its owner overlaps with its own and then waits for, such as hashing a
// piece of a file while the piece is written. A thread started per piece would cost more than the
// overlap saves on pieces of a few hundred kilobytes.
class SideThread
{
public:
    SideThread() = default;
    ~SideThread();
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Runs `job` on the side thread (started on first use); Wait before the next Start.
    void Start(std::function<void()> job);
    // Returns once the job given to Start has run.
    void Wait();

private:
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace autopatcher

/*
 * Keeps one worker thread that runs one job at a time. Start hands the job over under the mutex,
 * Loop runs it with the mutex released, and Wait blocks until Loop clears m_busy.
 */
#include "autopatcher/support/SideThread.h"

namespace autopatcher {

SideThread::~SideThread()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SideThread::Start(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = std::move(job);
        m_busy = true;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Loop(); });
    m_changed.notify_all();
}

void SideThread::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
}

void SideThread::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || (m_busy && m_job); });
        // A stop request wins over a job that has not been taken yet.
        if (m_stop)
            return;
        std::function<void()> job = std::move(m_job);
        m_job = nullptr;
        // Unlocked while the job runs, so Wait can take the mutex and sleep on the condition.
        lock.unlock();
        job();
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

} // namespace autopatcher

/*
 * Runs FileMd5Hex on worker threads that claim list entries in order under one mutex, store each
 * digest in its slot and wake waiting readers; Result blocks on the condition variable until its
 * slot is marked done.
 */
#include "Md5Pipeline.h"

#include <algorithm>

#include "launcher/download/FileMd5.h"

Md5Pipeline::Md5Pipeline(std::vector<std::optional<std::filesystem::path>> files, unsigned int threads)
    : m_files(std::move(files)), m_results(m_files.size()), m_done(m_files.size(), false)
{
    const auto work = static_cast<size_t>(
        std::count_if(m_files.begin(), m_files.end(), [](const auto& file) { return file.has_value(); }));
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // No more threads than entries with a path, so a list without paths starts none, and Result
    // never waits on such entries.
    const size_t count = std::min<size_t>(threads, work);
    for (size_t i = 0; i < count; ++i)
        m_threads.emplace_back([this] { Work(); });
}

Md5Pipeline::~Md5Pipeline()
{
    {
        std::lock_guard lock(m_mutex);
        // m_stop only keeps workers from claiming more entries; a digest under way finishes before
        // join returns.
        m_stop = true;
    }
    for (auto& thread : m_threads)
        thread.join();
}

void Md5Pipeline::Work()
{
    for (;;) {
        size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            while (m_next < m_files.size() && !m_files[m_next])
                ++m_next;
            if (m_stop || m_next >= m_files.size())
                return;
            index = m_next++;
        }
        // The file is read with the lock released, so workers digest in parallel.
        std::string digest = FileMd5Hex(*m_files[index]);
        {
            std::lock_guard lock(m_mutex);
            m_results[index] = std::move(digest);
            m_done[index] = true;
        }
        m_ready.notify_all();
    }
}

std::string Md5Pipeline::Result(size_t index)
{
    if (index >= m_files.size() || !m_files[index])
        return {};
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_done[index]; });
    return m_results[index];
}

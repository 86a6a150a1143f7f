/*
 * Runs job(0) through job(count - 1) on a team of threads that take indices from one shared atomic
 * counter, with the calling thread as one member of the team. A shared flag stops new jobs once
 * any job fails. The first failure is kept under a mutex and returned after every thread has
 * joined.
 */
#include "autopatcher/support/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace autopatcher {

platform::Status WorkerPool::ForEach(std::size_t count,
                                     const std::function<platform::Status(std::size_t)>& job,
                                     unsigned threads)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // There are never more threads than jobs. With count 0 this is 0: no thread starts, and the
    // caller's own pass finds nothing to do.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex firstMutex; // guards `first`
    std::optional<platform::Error> first;
    auto work = [&] {
        for (std::size_t i = next++; i < count && !failed.load(); i = next++) {
            platform::Status done = job(i);
            if (!done) {
                std::lock_guard<std::mutex> lock(firstMutex);
                if (!first)
                    first = done.Failure();
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    if (first)
        return *first;
    return {};
}

} // namespace autopatcher

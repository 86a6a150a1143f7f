#pragma once

#include <cstddef>
#include <functional>

#include "platform/Result.h"

namespace autopatcher {

// Runs independent jobs on every core: hashing a tree, storing its files, making patches.
class WorkerPool
{
public:
    // Calls job(0) .. job(count - 1), each once, on up to `threads` threads (0: one per core).
    // After the first failure no further job starts; that failure is returned.
    static platform::Status
    ForEach(std::size_t count, const std::function<platform::Status(std::size_t)>& job, unsigned threads = 0);
};

} // namespace autopatcher

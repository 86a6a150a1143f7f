#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "autopatcher/server/ServerLimits.h"
#include "autopatcher/server/ServerLogs.h"
#include "platform/Result.h"

namespace autopatcher {

struct ServeOptions
{
    std::string repository;
    std::string postgres; // a libpq connection string: serve that database instead of `repository`
    std::string host = "127.0.0.1";
    unsigned short port = 0; // 0: any free port (reported through onListening)
    ServerLimits limits;
    unsigned ioThreads = 0;                // 0: one per core
    unsigned workerThreads = 4;            // for the store's calls, which may block
    std::chrono::seconds statsInterval{0}; // 0: no statistics lines
    // SIGTERM stops gracefully (no new connections, running transfers finish within the grace
    // period); a second SIGTERM, or SIGINT, stops at once.
    bool handleSignals = false;
    ServerLogs logs;
    std::function<void(unsigned short port)> onListening;
};

// The autopatch server: the repository's store, the protocol and the transport, on I/O threads
// and a worker pool, until `stop` becomes true (at once) or a signal stops it.
class AutopatchService
{
public:
    // Fails with a reason when the repository cannot be opened or the port cannot be bound.
    static platform::Status Run(const ServeOptions& options, const std::atomic<bool>& stop);
};

} // namespace autopatcher

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "autopatcher/wire/AutopatcherMessages.h"
#include "platform/Result.h"

namespace autopatcher {

struct ServeOptions
{
    std::string repository;
    std::string postgres; // a libpq connection string: serve that database instead of `repository`
    std::string host = "127.0.0.1";
    unsigned short port = 0; // 0: any free port (reported through onListening)
    // Patch sessions sending at once (0: no limit); more wait their turn, hearing nothing. A
    // client on a slow link holds one for long, and each costs little (its read-ahead).
    unsigned maxUsers = 256;
    unsigned chunkBytes = 8u << 20; // two in flight; a client holds about five at its peak
    // Larger announced requests end the connection; a request for a million files fits.
    std::uint32_t maxRequestBytes = 64u << 20;
    std::size_t maxConnections = 10000;            // more are closed at once
    std::chrono::milliseconds idleTimeout{30000};  // no request while nothing is owed: closed
    std::chrono::milliseconds stallTimeout{60000}; // no byte taken while bytes wait: closed
    std::chrono::milliseconds grace{30000};        // after SIGTERM, for running transfers
    std::uint64_t requestBudget = 256u << 20;      // partly received requests, all connections together
    std::size_t maxListEntries = kMaxListEntries;
    unsigned ioThreads = 0;                // 0: one per core
    unsigned workerThreads = 4;            // for the store's calls, which may block
    std::chrono::seconds statsInterval{0}; // 0: no statistics lines
    // SIGTERM stops gracefully (no new connections, running transfers finish within the grace
    // period); a second SIGTERM, or SIGINT, stops at once.
    bool handleSignals = false;
    std::function<void(const std::string&)> log;        // one line per request
    std::function<void(const std::string&)> sessionLog; // one `key=value` line per finished session
    std::function<void(const std::string&)> statsLog;   // every statsInterval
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

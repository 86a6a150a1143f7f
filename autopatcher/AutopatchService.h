#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/Result.h"

namespace autopatcher {

struct ServeOptions
{
    std::string repository;
    std::string postgres; // a libpq connection string: serve that database instead of `repository`
    std::string host = "127.0.0.1";
    unsigned short port = 0;                   // 0: any free port (reported through onListening)
    unsigned maxUsers = 8;                     // patch sessions sending at once; 0: no limit
    unsigned chunkBytes = 8u << 20;            // two in flight; a client holds about five at its peak
    std::uint32_t maxRequestBytes = 16u << 20; // larger announced requests end the connection
    std::function<void(const std::string&)> log;
    std::function<void(unsigned short port)> onListening;
};

// The autopatch server: a transport, the autopatcher plug-in and the file transfer, pumped on the
// calling thread until `stop` becomes true.
class AutopatchService
{
public:
    // Fails with a reason when the repository cannot be opened or the port cannot be bound.
    static platform::Status Run(const ServeOptions& options, const std::atomic<bool>& stop);
};

} // namespace autopatcher

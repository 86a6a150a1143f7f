#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

// What every connection of one server shares and keeps to.
struct ConnectionLimits
{
    std::chrono::milliseconds idleTimeout{30000};  // no complete request while nothing is owed
    std::chrono::milliseconds stallTimeout{60000}; // bytes waiting and none taken
    // Larger announced requests end the connection; a request for a million files fits.
    std::uint32_t maxRequestBytes = 64u << 20;
    std::uint32_t pieceBytes = 128u << 10;      // payload read from the store at a time
    std::size_t readAheadBytes = 256u << 10;    // payload held in memory ahead of the socket
    std::size_t holdInputAboveBytes = 1u << 20; // no further request read while more waits to go out
    std::chrono::milliseconds lingerTime{2000}; // for the client to take the last bytes and close
};

struct TransportLimits
{
    // More are closed at once; the service lowers it to what the open-files limit allows.
    std::size_t maxConnections = 10000;
    ConnectionLimits connection;
};

// What the patch sessions of all connections share.
struct SessionLimits
{
    // Patch sessions sending at once (0: no limit); more wait their turn, hearing nothing. A
    // client on a slow link holds one for long, and each costs little (its read-ahead).
    unsigned maxUsers = 256;
    std::size_t maxWaiting = 1000;           // patch requests waiting for a session
    std::uint64_t waitingBytes = 256u << 20; // their bytes, all together
    // Two in flight per session; a client holds about five at its peak.
    std::uint32_t chunkBytes = 8u << 20;
    std::size_t maxListEntries =
        kMaxListEntries; // of one change list; more than the codec takes is cut to it
};

// Every bound one server process keeps to; N servers behind a balancer take N times as much.
struct ServerLimits
{
    TransportLimits transport;
    SessionLimits sessions;
    std::uint64_t requestBudget = 256u << 20; // partly received requests, all connections together
    std::chrono::milliseconds grace{30000};   // after SIGTERM, for running transfers
};

} // namespace autopatcher

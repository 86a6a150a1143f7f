#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace autopatcher {

// How a client's connection ended, as the operator's log names it.
enum class SessionEnd
{
    Finished, // the client left with nothing outstanding
    Restart,  // the server stopped while the client was connected
    Error,    // a bad request, a failed read, or the client left mid-transfer
    Idle,     // no request within the idle time-out
    Stalled,  // the client took no byte within the stall time-out
    Refused,  // the server was full
};

// One finished session as a line of `key=value` fields in a fixed order, for the operator.
struct SessionRecord
{
    std::time_t time = 0;
    std::string client;        // address:port
    std::string application;   // the last one the client asked for; empty: none
    std::uint64_t files = 0;   // whole files sent
    std::uint64_t patches = 0; // patches sent
    std::uint64_t bytes = 0;   // bytes the client took
    double seconds = 0;
    SessionEnd end = SessionEnd::Finished;

    std::string Line() const;
};

const char* SessionEndName(SessionEnd end);

} // namespace autopatcher

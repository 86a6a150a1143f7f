#pragma once

#include <functional>
#include <string>

namespace autopatcher {

// Where the server's lines go; each is called on whichever I/O or worker thread has the line,
// several at once, so a sink that shares a stream locks (one write per line does).
struct ServerLogs
{
    using Sink = std::function<void(const std::string& line)>;

    Sink events;   // one line per request, and the service's own warnings and stop notes
    Sink sessions; // one `key=value` line per finished session
    Sink stats;    // every ServeOptions::statsInterval
};

} // namespace autopatcher

/*
 * Turns a finished session into the operator's log line. SessionEndName gives each way of ending
 * its word, and Line writes the fields in a fixed order after a UTC timestamp.
 */
#include "autopatcher/server/SessionRecord.h"

#include <cstdio>

#include "autopatcher/repository/AppIndex.h"

namespace autopatcher {

const char* SessionEndName(SessionEnd end)
{
    switch (end) {
    case SessionEnd::Finished:
        return "finished";
    case SessionEnd::Restart:
        return "restart";
    case SessionEnd::Error:
        return "error";
    case SessionEnd::Idle:
        return "idle";
    case SessionEnd::Stalled:
        return "stalled";
    case SessionEnd::Refused:
        return "refused";
    }
    // Reached only for a value outside the named enumerators, which is then logged as an error.
    return "error";
}

std::string SessionRecord::Line() const
{
    std::tm utc{};
    gmtime_r(&time, &utc);
    char stamp[32];
    // ISO 8601 in UTC; the 20 characters and the terminator fit in 32 bytes.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char secondsText[32];
    // Three decimals, so 2.5 seconds reads "2.500".
    std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
    // Application names may hold spaces; escaped as the index escapes names, "-" for none.
    return std::string("session time=") + stamp + " client=" + client +
           " app=" + (application.empty() ? "-" : EscapeField(application)) +
           " files=" + std::to_string(files) + " patches=" + std::to_string(patches) +
           " bytes=" + std::to_string(bytes) + " seconds=" + secondsText + " end=" + SessionEndName(end);
}

} // namespace autopatcher

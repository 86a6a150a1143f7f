#pragma once

#include <QString>
#include <string>

#include "platform/Result.h"

struct Aria2DownloadStatus;

// Why one core resource did not arrive: in the player's words for the status line, and with
// aria2's or the system's own words for the log.
class DownloadFailure
{
public:
    enum class Kind
    {
        Aria2NotStarted,   // the program could not be started
        Aria2NotAnswering, // nothing answers on the RPC port, or not in time
        Aria2Foreign,      // the port is held by a program that is not the install's aria2
        Aria2Refused,      // aria2 refused the call
        MirrorUnreachable, // no connection to any mirror
        NotFound,          // the mirrors do not have the file (404)
        TimedOut,          // a mirror stopped answering
        DiskFull,          // no room for the file
        CannotWrite,       // the file cannot be created or written
        Aria2Error,        // any other error aria2 reports
        Removed,           // the download was removed from aria2
        ChecksumMismatch,  // the file arrived with another MD5 than listed
        CannotReplace      // the old file could not be replaced
    };

    DownloadFailure(Kind kind, std::string detail, int code = 0);

    // From a download that aria2 reports as "error" or "removed".
    static DownloadFailure FromStatus(const Aria2DownloadStatus& status);
    // From a failed RPC: the transport's faults are aria2 not answering, the rest its refusals.
    static DownloadFailure FromRpcFault(const platform::Error& fault);

    Kind Which() const { return m_kind; }
    // Chinese, short enough for the status line beside a file name.
    QString Reason() const;
    // The reason with its cause, for the log (UTF-8).
    std::string LogText() const;

private:
    Kind m_kind;
    std::string m_detail; // aria2's or the system's words
    int m_code;           // aria2's error code, or the fault code
};

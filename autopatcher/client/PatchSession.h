#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "autopatcher/client/ClientTimeouts.h"
#include "autopatcher/client/FileNotice.h"
#include "platform/Result.h"

namespace autopatcher {

// One patch run against an autopatcher server: connects (nothing of ours listens), asks what
// changed for an application, installs what arrives, and ends with one outcome. It owns the
// transport, the connection and the receive loop; what happens on the way it tells its user
// through Events, on the thread that calls Run.
class PatchSession
{
public:
    struct Options
    {
        std::string application;
        std::string host; // a name or a dotted IPv4 address
        unsigned short port = 0;
        std::string directory;
        std::string restartFile; // where the restart command file is written
        std::string restartProgram;
        // 0 lists every file, so local damage is found; a server date from an earlier run lists
        // only what changed since.
        double lastUpdateDate = 0;
        ClientTimeouts timeouts;
        // Reads every local file instead of trusting the install folder's hash cache, and writes
        // the cache anew: finds damage that left a file's stamps as they were.
        bool verify = false;
    };

    enum class End
    {
        Finished,        // the directory is up to date
        FilesNotUpdated, // the run ended, some files could not be brought up to date
        RestartNeeded,   // files in use wait beside them; the restart command file is written
        RepositoryError, // the server reported an error, or its transfer broke the protocol's rules
        RequestRefused,  // the run cannot start on this directory
        CannotConnect,   // refused, unreachable, or no answer within the connect time-out
        NotAutopatcher,  // the peer sent something that is not the autopatcher protocol
        ConnectionLost,  // the server closed the connection before the end
        Stalled,         // nothing from the server within the stall time-out
        TransportFailed, // the network transport could not be started
        Stopped,         // RequestStop
    };

    struct Outcome
    {
        End end = End::Stopped;
        // What happened, in words for a log; text from the server has its control characters
        // shown as escapes.
        std::string detail;
        int code = 0; // the errno of a failed connection
        // By name, for FilesNotUpdated; names and reasons printable.
        std::map<std::string, platform::Error> failedFiles;
        double serverDate = 0;
        std::uint64_t hashedBytes = 0; // local bytes read to compare them with the server's list
        // Why the hash cache could not be used or saved (costs a rehash, never a wrong answer).
        std::string hashCacheProblem;
    };

    class Events
    {
    public:
        virtual ~Events() = default;
        // Temporary files an interrupted run had left were removed.
        virtual void OnTemporaryFilesRemoved(int count) { (void)count; }
        virtual void OnConnected() {}
        virtual void OnRequestSent() {}
        virtual void OnFile(const FileNotice& notice) { (void)notice; }
        virtual void OnFileProgress(const FileProgress& progress) { (void)progress; }
    };

    Outcome Run(const Options& options, Events& events);
    // Makes a running or later Run end soon with Stopped; callable from any thread.
    void RequestStop() { m_stopRequested.store(true); }
    bool StopRequested() const { return m_stopRequested.load(); }

private:
    std::atomic<bool> m_stopRequested{false};
};

} // namespace autopatcher

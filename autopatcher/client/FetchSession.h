#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "autopatcher/client/ClientTimeouts.h"
#include "autopatcher/client/FileNotice.h"
#include "autopatcher/client/PatchSession.h"
#include "autopatcher/client/RestartScript.h"

namespace autopatcher {

// One "autopatch fetch" run: brings a directory up to date the way the launcher asks (every file
// listed, so local damage is repaired), reports each file notice as a line, and ends with an exit
// code: 0 up to date, 3 a restart is needed, 1 an error.
class FetchSession : private PatchSession::Events
{
public:
    struct Options
    {
        std::string application;
        std::string host;
        unsigned short port = 0;
        std::string directory;
        std::string restartProgram = RestartScript::kRestarterProgram;
        // 0 lists every file, so local damage is found; a server date from an earlier run lists
        // only what changed since.
        double lastUpdateDate = 0;
        ClientTimeouts timeouts;
        // Reads every local file instead of trusting the hash cache.
        bool verify = false;
    };
    struct Result
    {
        int exitCode = 1;
        std::string message;           // the last line: the outcome, or the error
        std::uint64_t hashedBytes = 0; // local bytes read to compare them with the server's list
    };
    using LineSink = std::function<void(const std::string& line)>;

    Result Run(const Options& options, const LineSink& out);

    // The line printed for a file notice.
    static std::string NoticeLine(const FileNotice& notice);

private:
    void OnTemporaryFilesRemoved(int count) override;
    void OnFile(const FileNotice& notice) override;

    LineSink m_out;
};

} // namespace autopatcher

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "FileListTransferCBInterface.h"

namespace autopatcher {

// One "autopatch fetch" run: connects, brings a directory up to date the way the launcher asks
// (every file listed, so local damage is repaired), reports each file notice as a line, and ends
// with an exit code: 0 up to date, 3 a restart is needed, 1 an error.
class FetchSession : private RakNet::FileListTransferCBInterface
{
public:
    struct Options
    {
        std::string application;
        std::string host;
        unsigned short port = 0;
        std::string directory;
        std::string restartProgram = "Swaplet";
        // 0 lists every file, so local damage is found; a server date from an earlier run lists
        // only what changed since.
        double lastUpdateDate = 0;
        double connectTimeout = 10;
        double stallTimeout = 60;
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

    static constexpr const char* kRestartFileName = "autopatcherRestart.txt";

    Result Run(const Options& options, const LineSink& out);

    // The line printed for a notice kind and file name.
    static std::string NoticeLine(int kind, const std::string& name);

private:
    bool OnFile(OnFileStruct* onFileStruct) override;
    void OnFileProgress(FileProgressStruct* fps) override;

    LineSink m_out;
    double m_lastActivity = 0;
};

} // namespace autopatcher

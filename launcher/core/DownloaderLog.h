#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

// The download side's diagnostic log: one time-stamped entry per call, appended to a text file
// that is opened and closed each time (no handle, buffer or lock kept between calls). Line ends
// are written as Windows text mode writes them: every line feed becomes CR LF.
class DownloaderLog
{
public:
    static constexpr const char* kFileName = "./downloader.log";
    static constexpr size_t kMessageBufferSize = 1024; // at most 1023 characters of message

    explicit DownloaderLog(std::string fileName = kFileName);

    // For exact entries in tests: the local time and the process id, and where the message is
    // echoed (standard output by default; null for no echo).
    void SetClock(std::function<std::tm()> clock);
    void SetProcessId(long processId);
    void SetEcho(std::FILE* echo);

    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

private:
    std::string m_fileName;
    std::function<std::tm()> m_clock;
    long m_processId = -1; // -1: the running process's id
    std::FILE* m_echo;
};

// The process-wide log in the current directory, used by `WriteDownloaderLog`.
DownloaderLog& ProcessDownloaderLog();

// One entry in "./downloader.log" with the message formatted from `format` (ANSI text).
// Reports nothing; callable from any thread.
void WriteDownloaderLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

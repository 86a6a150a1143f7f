/*
 * Formats a log entry, stamps it with the local time and process id, echoes the bare message and
 * appends the entry to the log file with CR LF line ends. WriteV does all the work; Write and
 * WriteDownloaderLog only package their variable arguments for it. The clock, id and echo stream
 * can be replaced through the setters.
 */
#include "DownloaderLog.h"

#include <unistd.h>

namespace {

std::tm LocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    return local;
}

// Windows text mode: each line feed is stored as CR LF.
std::string ToTextMode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

DownloaderLog::DownloaderLog(std::string fileName)
    : m_fileName(std::move(fileName)), m_clock(LocalTime), m_echo(stdout)
{
}

void DownloaderLog::SetClock(std::function<std::tm()> clock)
{
    // An empty function falls back to the local clock, so WriteV can always call m_clock.
    m_clock = clock ? std::move(clock) : std::function<std::tm()>(LocalTime);
}

void DownloaderLog::SetProcessId(long processId)
{
    m_processId = processId;
}

void DownloaderLog::SetEcho(std::FILE* echo)
{
    m_echo = echo;
}

void DownloaderLog::Write(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(format, args);
    va_end(args);
}

void DownloaderLog::WriteV(const char* format, va_list args)
{
    // Append; failing that, create (or empty) the file; failing that, nothing at all.
    std::FILE* file = std::fopen(m_fileName.c_str(), "abe");
    if (!file)
        file = std::fopen(m_fileName.c_str(), "wbe");
    if (!file)
        return;

    char message[kMessageBufferSize];
    // A longer message is cut to 1023 characters; vsnprintf still terminates the buffer.
    std::vsnprintf(message, sizeof message, format, args);

    const std::tm now = m_clock();
    if (m_echo) {
        std::fputs(message, m_echo);
        std::fflush(m_echo);
    }
    // Any negative id means the running process's own, looked up for each entry.
    const long pid = m_processId >= 0 ? m_processId : static_cast<long>(::getpid());

    char prefix[96];
    // No field is zero-padded, so 09:07:03 prints as 9:7:3.
    std::snprintf(prefix, sizeof prefix, "[%d_%d_%d_%d:%d:%d][%ld]: ", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, pid);
    // Line feeds inside the message are converted too: "a\nb" becomes "a\r\nb\r\n".
    const std::string entry = ToTextMode(std::string(prefix) + message + "\n");
    std::fwrite(entry.data(), 1, entry.size(), file);
    std::fclose(file);
}

DownloaderLog& ProcessDownloaderLog()
{
    // Built on first use; the language makes that initialisation thread-safe.
    static DownloaderLog log;
    return log;
}

void WriteDownloaderLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ProcessDownloaderLog().WriteV(format, args);
    va_end(args);
}

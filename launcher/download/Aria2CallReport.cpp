/*
 * Builds the console and log lines for one aria2 call from its kind and, on a fault, the fault's
 * message and code; only a successful Complete gives two different lines, every other case copies
 * the log line to the console.
 */
#include "Aria2CallReport.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The null-buffer pass only measures, and it uses up a va_list, so it runs on a copy and the
    // original is kept for the real write; a negative length yields an empty string.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

} // namespace

Aria2CallReport::Aria2CallReport(Kind kind, std::string_view caller, const platform::Error* fault)
{
    const std::string name(caller);
    if (fault) {
        const char* text = fault->message.c_str();
        const int code = fault->code;
        switch (kind) {
        case Kind::Init:
            m_log = Format("XML-RPC DownLoad Init Fault: %s (%d)\n", text, code);
            break;
        case Kind::Queue:
            m_log = Format("XML-RPC DownLoad Data: %s Fault: %s (%d)\n", name.c_str(), text, code);
            break;
        case Kind::Complete:
            m_log = Format("XML-RPC DownLoad Data (%s) unknown Fault: %s (%d)\n", name.c_str(), text, code);
            break;
        }
        m_console = m_log;
        return;
    }
    switch (kind) {
    case Kind::Init:
        m_log = "XML-RPC DownLoad Init Success......\n";
        m_console = m_log;
        break;
    case Kind::Queue:
        m_log = Format("XML-RPC Start DownLoad Data: %s Success......\n", name.c_str());
        m_console = m_log;
        break;
    case Kind::Complete:
        m_log = Format("XML-RPC DownLoad Data: %s Success......\n", name.c_str());
        m_console = Format("XML-RPC  DownLoad Data: %s Success......\n", name.c_str());
        break;
    }
}

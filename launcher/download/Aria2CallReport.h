#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"

// The lines the aria2 controller writes about its calls: one for standard error and one for
// the downloader log, per call kind, for a success or a fault.
class Aria2CallReport
{
public:
    enum class Kind
    {
        Init,    // the client is set up (`caller` unused)
        Queue,   // aria2.addUri of the resource `caller`
        Complete // the resource `caller` arrived
    };

    // `fault` null for a success.
    Aria2CallReport(Kind kind, std::string_view caller, const platform::Error* fault);

    const std::string& ConsoleLine() const { return m_console; }
    const std::string& LogLine() const { return m_log; }

private:
    std::string m_console;
    std::string m_log;
};

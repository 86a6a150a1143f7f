#include "CommandFileReader.h"

bool CommandFileReader::ReadLine(std::string& line)
{
    line.clear();
    bool any = false;
    for (int c; (c = std::fgetc(m_file)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        line += static_cast<char>(c);
    }
    if (!any)
        return false;
    // CR LF and a CR left before the end of the file: a CR would reach the shell otherwise.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // The commands are C strings: nothing after a NUL byte counts.
    if (const size_t nul = line.find('\0'); nul != std::string::npos)
        line.resize(nul);
    return true;
}

#include "CommandFileReader.h"

CommandFileReader::Outcome CommandFileReader::ReadLine(std::string& line)
{
    line.clear();
    bool any = false;
    size_t beyond = 0; // bytes past the limit, passed over up to the line feed
    int lastBeyond = 0;
    for (int c; (c = std::fgetc(m_file)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < kMaxLineBytes) {
            line += static_cast<char>(c);
        } else {
            ++beyond;
            lastBeyond = c;
        }
    }
    if (!any)
        return Outcome::End;
    ++m_lineNumber;
    // CR LF and a CR left before the end of the file: a CR would reach the shell otherwise. That
    // CR belongs to the line end and does not count towards the limit.
    if (beyond > 1 || (beyond == 1 && lastBeyond != '\r')) {
        line.clear();
        return Outcome::TooLong;
    }
    if (beyond == 0 && !line.empty() && line.back() == '\r')
        line.pop_back();
    // The commands are C strings: nothing after a NUL byte counts.
    if (const size_t nul = line.find('\0'); nul != std::string::npos)
        line.resize(nul);
    return Outcome::Line;
}

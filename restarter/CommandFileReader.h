#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Reads a restart command file line by line, as text mode would hand the lines over: a line
// end ("\n" or "\r\n") is dropped. A line is read whole up to kMaxLineBytes (a line cut into
// pieces would run its tail as a command of its own); a longer one is no command at all: it is
// reported as too long and reading goes on after its line feed, without holding it in memory.
class CommandFileReader
{
public:
    enum class Outcome
    {
        Line,    // `line` holds the next line
        TooLong, // the next line was longer than kMaxLineBytes and is skipped
        End      // the end of the file (or a read error) before anything was read
    };

    static constexpr size_t kMaxLineBytes = 64 * 1024;

    explicit CommandFileReader(std::FILE* file) : m_file(file) {}

    Outcome ReadLine(std::string& line);
    // The number of the line the last read returned, from 1.
    int LineNumber() const { return m_lineNumber; }

private:
    std::FILE* m_file;
    int m_lineNumber = 0;
};

#pragma once

#include <cstdio>
#include <string>

// Reads a restart command file line by line, as text mode would hand the lines over: a line
// end ("\n" or "\r\n") is dropped. Lines are read whole whatever their length: a line cut into
// pieces would run its tail as a command of its own.
class CommandFileReader
{
public:
    explicit CommandFileReader(std::FILE* file) : m_file(file) {}

    // False at the end of the file (or on a read error) when nothing was read.
    bool ReadLine(std::string& line);

private:
    std::FILE* m_file;
};

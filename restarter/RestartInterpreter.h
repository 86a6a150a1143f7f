#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The whole restarter: carries out the commands of the file named by the one argument, starts
// the launcher from the current directory and deletes the file when it asks for it.
class RestartInterpreter
{
public:
    explicit RestartInterpreter(std::FILE* out = stdout) : m_out(out) {}

    // `args` without the program name. Returns the exit code: 0 after a complete run; 1 for a
    // usage error, a file that cannot be opened (also a directory or a FIFO) or is empty, or a
    // program that cannot be started. A line longer than the reader's limit is reported on `out`
    // and not run; the lines after it still are.
    int Run(const std::vector<std::string>& args);

private:
    std::FILE* m_out;
};

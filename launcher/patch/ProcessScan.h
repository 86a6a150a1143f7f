#pragma once

#include <filesystem>
#include <string_view>

// Looks through the running processes for a program by file name, without regard to case.
// A name ending in ".exe" also matches the same name without it, and the other way round:
// a Windows program runs under Wine with its .exe name, a native one without.
class ProcessScan
{
public:
    explicit ProcessScan(std::filesystem::path procRoot = "/proc");

    // False also when the process table cannot be read at all.
    bool IsProgramRunning(std::string_view programName) const;

private:
    std::filesystem::path m_procRoot;
};

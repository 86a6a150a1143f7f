#pragma once

#include <filesystem>
#include <optional>

// The process that listens on a TCP port, as /proc shows it: which program it runs and where.
struct ListeningProcess
{
    long pid = 0;
    std::filesystem::path program;          // its executable file
    std::filesystem::path workingDirectory; // its current directory

    // The first process whose socket listens on `port` (IPv4 or IPv6); nothing when no listener
    // is found or it belongs to a process this user may not look into.
    static std::optional<ListeningProcess> Find(int port, const std::filesystem::path& procRoot = "/proc");
};

#pragma once

#include <string>
#include <vector>

#include "autopatcher/client/FetchSession.h"

// File helpers and client runs shared by the autopatcher tests (their folders: ScopedInstallDir).
namespace clienttest {

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
unsigned int Mode(const std::string& path);
// Every regular file below `root`, relative, sorted; the client's state folder ".launcher" left out.
std::vector<std::string> ListFiles(const std::string& root);
std::string RandomBytes(std::size_t n, unsigned seed);

struct FetchRun
{
    autopatcher::FetchSession::Result result;
    std::vector<std::string> lines;
    // Whether line `first` comes before line `second`.
    bool Before(const std::string& first, const std::string& second) const;
    bool Has(const std::string& line) const;
};

FetchRun Fetch(unsigned short port, const std::string& dir, const std::string& app = "kmzb",
               const std::string& restartProgram = "Swaplet", bool verify = false);

} // namespace clienttest

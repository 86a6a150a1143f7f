#pragma once

#include <string>
#include <vector>

#include "autopatcher/repository/AppIndex.h"
#include "platform/Result.h"

namespace autopatcher {

// One file of a directory being published: its record (name, SHA-256, RakNet hash, size) and
// where it is on disk.
struct ScannedFile
{
    FileRecord record;
    std::string path;
};

// The first step of every publication: the directory's files, named and hashed.
class TreeScan
{
public:
    // Regular files below `dir` (symbolic links to files followed), named relative with '/',
    // sorted by name, the launcher's state folder left out; the hashing runs on every core. A name no client
    // could write fails the whole walk.
    static platform::Result<std::vector<ScannedFile>> Walk(const std::string& dir);
    // Reads a file once for its SHA-256 and RakNet hash, copying it to `copyFd` when that is
    // not -1. The record's name is left to the caller.
    static platform::Result<FileRecord> Digest(const std::string& path, int copyFd);
    static platform::Status ValidFileName(const std::string& name);
};

} // namespace autopatcher

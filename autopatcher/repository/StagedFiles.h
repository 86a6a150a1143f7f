#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The files a publication adds to the repository, written under temporary names and renamed into
// place only after one sync of the whole file system: a publication killed at any point leaves
// either nothing or complete files under the final names, never a torn one, and costs one sync
// instead of one per file. Files still staged when the object goes are removed.
class StagedFiles
{
public:
    // `appDir` holds the subfolders `objects` and `patches` the staged files go to.
    explicit StagedFiles(std::string appDir) : m_appDir(std::move(appDir)) {}
    ~StagedFiles();
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // Where the content destined for `path` is written until the commit.
    static std::string TempFor(const std::string& path) { return path + ".tmp"; }
    // Leftovers of a publication that was killed: no index names them, so they are safe to drop.
    static void RemoveLeftovers(const std::string& dir);

    // Registers TempFor(path) for the commit; safe from several threads.
    void Add(const std::string& path);
    // Syncs, renames every staged file into place and syncs the folders holding them.
    platform::Status Commit();

private:
    std::string m_appDir;
    std::mutex m_mutex;                                       // guards m_files while workers stage files
    std::vector<std::pair<std::string, std::string>> m_files; // temporary name, final name
};

} // namespace autopatcher

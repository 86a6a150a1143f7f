#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "autopatcher/client/HashCache.h"
#include "autopatcher/support/TempFile.h"
#include "platform/Result.h"

namespace autopatcher {

// The install directory as the client sees it: turns names from the server into paths that stay
// inside it (no absolute names, no "..", no control characters, no way out through a symbolic
// link), and replaces files so that a reader finds either the old or the new content, never a
// partial one.
class InstallTree
{
public:
    struct LocalFile
    {
        bool present = false;
        std::uint64_t size = 0;
        std::uint32_t hash = 0;
    };

    enum class Outcome
    {
        Replaced, // the new content is in place
        Staged,   // the target is a running program; the content waits as "<name>.patched.tmp"
    };

    // Creates the directory when it is missing. Every path handed out lies below it.
    platform::Status Open(const std::string& directory);
    const std::string& Root() const { return m_root; }

    // Whether a server name is a plain relative path that cannot leave the directory and does not
    // lie in the launcher's state folder.
    static platform::Status CheckName(std::string_view name);
    // The absolute path of `name`; fails when the name is unsafe or an existing parent resolves
    // outside the directory.
    platform::Result<std::string> Resolve(const std::string& name) const;

    // Hashes are taken from and added to `cache` (nullptr: none); it must outlive its use here.
    void UseCache(HashCache* cache) { m_cache = cache; }
    // Size and hash of the regular file at `path` (symbolic links count as missing).
    platform::Result<LocalFile> Inspect(const std::string& path) const;
    // Notes that the file now at `path` was written here with content of hash `hash`; `finished`
    // is its status when known (TempFile::FinishedStat), else it is looked up.
    void Remember(const std::string& path, std::uint32_t hash, const struct stat* finished = nullptr) const;
    // Opens the regular file at `path` for reading; -1 when it is missing or not a regular file.
    int OpenExisting(const std::string& path, std::uint64_t& size) const;

    // A temporary file beside `path`, its parent directories created first.
    platform::Status CreateTemp(const std::string& path, TempFile& temp) const;
    // For a file that was not there: `temp` is `path` itself, or a temporary file beside it when
    // something has taken the name since.
    platform::Status CreateNew(const std::string& path, TempFile& temp) const;
    // Put a finished temporary file in place of `path`, in two steps so that a batch of
    // replacements is made durable together rather than one sync after the other. Prepare sets
    // the permission bits (the old file's; a new program, ELF or "#!", becomes executable) and
    // closes the file, and says whether it replaces an existing file and so must be synced
    // (TempFile::SyncFinished) before Commit puts it in place.
    platform::Result<bool> Prepare(TempFile& temp, const std::string& path) const;
    platform::Result<Outcome> Commit(TempFile& temp, const std::string& path) const;
    // Deletes what an interrupted run left of its temporary files below `directory`: regular files
    // whose names have our temporary form, nothing else (no link, nor anything a link leads to,
    // nor anything in the launcher's state folder).
    // Returns how many were removed.
    static int SweepTemporaryFiles(const std::string& directory);

    // Deletes the file at `path`; a missing file is not an error. Directories are left alone.
    platform::Status Remove(const std::string& path) const;

    static constexpr const char* kStagedSuffix = ".patched.tmp";

private:
    platform::Status MakeParents(const std::string& path) const;
    bool InsideRoot(const std::string& resolved) const;
    // `path` relative to the root, as the cache names it.
    std::string NameBelowRoot(const std::string& path) const;

    std::string m_root;
    unsigned int m_umask = 022;
    HashCache* m_cache = nullptr;
    // Folders of this run already found to be directories inside the root (or made so): a game
    // of many small files would otherwise resolve every level of every path again.
    mutable std::unordered_set<std::string> m_checkedDirs;
    // Folders found missing below a checked one, so their files are simply not there yet.
    mutable std::unordered_set<std::string> m_missingDirs;
};

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "autopatcher/repository/AppIndex.h"
#include "autopatcher/repository/TreeScan.h"
#include "autopatcher/support/UniqueFd.h"
#include "platform/Result.h"

namespace autopatcher {

class StagedFiles;

struct PublishResult
{
    int version = 0;
    bool unchanged = false; // the directory equals the newest version; nothing was added
    std::size_t files = 0;
    std::size_t changed = 0;
    std::size_t deleted = 0;
    std::size_t patches = 0;
};

// The server's store on disk: per application an index of its versions (AppIndex), every
// published content once under its SHA-256, and the patches from every older content of a name
// to its newest one, each stored as the payload a client receives ([new hash][BSDIFF40 patch]).
//   ROOT/autopatch-repository
//   ROOT/apps/<escaped name>/index, lock, objects/<sha256>, patches/<old sha256>-<new sha256>
// Publishing copies the files in, so the published directory may go away afterwards. A
// publication walks and hashes the directory, compares it with the current version, stores the
// new contents, makes the patches (on every core) and only then writes the index: until that last
// rename, readers see the previous version whole.
class Repository
{
public:
    // Opens an existing repository; with create, makes one where nothing (or an empty
    // directory) is.
    platform::Status Open(const std::string& root, bool create);

    platform::Result<PublishResult> Publish(const std::string& app, const std::string& dir);

    // The names of the published applications, sorted.
    platform::Result<std::vector<std::string>> Applications() const;
    // Fails with "unknown application ..." when the application was never published.
    platform::Result<AppIndex> LoadApplication(const std::string& app) const;

    std::string IndexPath(const std::string& app) const;
    std::string ObjectPath(const std::string& app, const std::string& object) const;
    std::string PatchPath(const std::string& app, const std::string& from, const std::string& to) const;
    // The same paths from an application's folder worked out once, for a burst of lookups.
    std::string AppDir(const std::string& app) const;
    static std::string ObjectPathIn(const std::string& appDir, const std::string& object);
    static std::string PatchPathIn(const std::string& appDir, const std::string& from, const std::string& to);

    static platform::Status ValidApplicationName(const std::string& app);

private:
    // The steps of a publication, in order.
    platform::Result<UniqueFd> LockApplication(const std::string& app) const;
    platform::Status StoreObjects(const std::string& app, const std::vector<ScannedFile>& files,
                                  StagedFiles& staging, std::map<std::string, std::string>& stored) const;
    platform::Result<std::size_t> MakePatches(const std::string& app, const AppIndex& next,
                                              const std::vector<FileRecord>& changed, StagedFiles& staging,
                                              const std::map<std::string, std::string>& stored) const;
    std::string m_root;
};

} // namespace autopatcher

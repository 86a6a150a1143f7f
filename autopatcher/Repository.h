#pragma once

#include <cstddef>
#include <string>

#include "autopatcher/AppIndex.h"
#include "platform/Result.h"

namespace autopatcher {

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
// Publishing copies the files in, so the published directory may go away afterwards.
class Repository
{
public:
    // Opens an existing repository; with create, makes one where nothing (or an empty
    // directory) is.
    platform::Status Open(const std::string& root, bool create);

    platform::Result<PublishResult> Publish(const std::string& app, const std::string& dir);

    // Fails with "unknown application ..." when the application was never published.
    platform::Result<AppIndex> LoadApplication(const std::string& app) const;

    std::string IndexPath(const std::string& app) const;
    std::string ObjectPath(const std::string& app, const std::string& object) const;
    std::string PatchPath(const std::string& app, const std::string& from, const std::string& to) const;

    static platform::Status ValidApplicationName(const std::string& app);
    static platform::Status ValidFileName(const std::string& name);

private:
    std::string AppDir(const std::string& app) const;
    std::string m_root;
};

} // namespace autopatcher

/*
 * Publishes application directories into an on-disk repository and answers where each
 * application's index, content objects and patches live. Publish runs its steps in a fixed order:
 * it validates the name, takes the per-application lock, loads the current index, walks and hashes
 * the directory, diffs it against the current version, stores the new contents, makes patches,
 * commits the staged files and only then saves the index. New objects and patches are written
 * under temporary names through one StagedFiles, so patch making reads new contents from their
 * temporary paths. A failure at any step returns before the index is saved, and the staged files
 * are removed.
 */
#include "autopatcher/repository/Repository.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/diff/PatchMaker.h"
#include "autopatcher/repository/StagedFiles.h"
#include "autopatcher/repository/VersionDiff.h"
#include "autopatcher/support/WorkerPool.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace fs = std::filesystem;

namespace autopatcher {

namespace {

// A regular file with this name under the root is what Open accepts as an existing repository.
constexpr const char* kMarker = "autopatch-repository";
constexpr const char* kMarkerText = "autopatch repository 1\n";

// Writes a file under a temporary name and renames it into place once it is on disk.
platform::Status WriteAtomically(const std::string& path, const std::vector<std::uint8_t>& content)
{
    // The temporary sits beside the target, so the rename stays within one directory and one file
    // system.
    const std::string tmp = StagedFiles::TempFor(path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.IsOpen() || !UniqueFd::WriteAll(fd.Get(), content.data(), content.size()) ||
        ::fsync(fd.Get()) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // The error is built before unlink runs, so it reports the errno of the failed step and
        // not that of the cleanup.
        platform::Error error = UniqueFd::Errno("cannot write " + path);
        ::unlink(tmp.c_str());
        return error;
    }
    return {};
}

// Percent-escapes every byte other than ASCII letters, digits, '_' and '-', so any valid name
// becomes a single folder name: "My App/2" becomes "My%20App%2F2".
std::string EscapeAppName(const std::string& app)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : app) {
        if (std::isalnum(c) || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

platform::Status Repository::ValidApplicationName(const std::string& app)
{
    // Size counts bytes, not characters: a 100-byte UTF-8 name may hold fewer letters.
    if (app.empty() || app.size() > 100)
        return platform::Fail("application name must have 1 to 100 bytes");
    if (std::any_of(app.begin(), app.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return platform::Fail("application name contains control characters");
    return {};
}

// m_root is set before any check, so the other methods use this root even when Open fails.
platform::Status Repository::Open(const std::string& root, bool create)
{
    m_root = root;
    std::error_code ec;
    const fs::path marker = fs::path(root) / kMarker;
    // Errors from the filesystem query are treated as a missing marker.
    if (fs::is_regular_file(marker, ec)) {
        if (::access(root.c_str(), R_OK | X_OK) != 0)
            return UniqueFd::Errno("cannot read repository " + root);
        return {};
    }
    if (!create)
        return platform::Fail(root + " is not an autopatch repository");
    // Creation needs a root that is absent or an empty directory, so an unrelated folder is never
    // taken over.
    if (fs::exists(root, ec) && !(fs::is_directory(root, ec) && fs::is_empty(root, ec)))
        return platform::Fail(root + " exists and is not an autopatch repository");
    fs::create_directories(fs::path(root) / "apps", ec);
    if (ec)
        return platform::Fail("cannot create repository " + root + ": " + ec.message());
    // The marker is written last and atomically, so a root without a complete marker is not opened
    // as a repository.
    return WriteAtomically(marker.string(),
                           std::vector<std::uint8_t>(kMarkerText, kMarkerText + std::strlen(kMarkerText)));
}

std::string Repository::AppDir(const std::string& app) const
{
    return (fs::path(m_root) / "apps" / EscapeAppName(app)).string();
}

std::string Repository::IndexPath(const std::string& app) const
{
    return AppDir(app) + "/index";
}

std::string Repository::ObjectPath(const std::string& app, const std::string& object) const
{
    return ObjectPathIn(AppDir(app), object);
}

std::string Repository::PatchPath(const std::string& app, const std::string& from,
                                  const std::string& to) const
{
    return PatchPathIn(AppDir(app), from, to);
}

std::string Repository::ObjectPathIn(const std::string& appDir, const std::string& object)
{
    return appDir + "/objects/" + object;
}

std::string Repository::PatchPathIn(const std::string& appDir, const std::string& from, const std::string& to)
{
    return appDir + "/patches/" + from + "-" + to;
}

platform::Result<std::vector<std::string>> Repository::Applications() const
{
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable apps folder sets ec and fails the listing instead of returning an
    // empty one.
    for (fs::directory_iterator it(fs::path(m_root) / "apps", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name;
        // One folder whose name cannot be unescaped fails the whole listing.
        if (!UnescapeField(it->path().filename().string(), name))
            return platform::Fail("not an application folder: " + it->path().string());
        // Only folders holding an index count: LockApplication creates the folder before any index
        // exists, so an application whose first publication failed is left out.
        if (fs::exists(IndexPath(name)))
            names.push_back(name);
    }
    if (ec)
        return platform::Fail("cannot read " + m_root + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

platform::Result<AppIndex> Repository::LoadApplication(const std::string& app) const
{
    const std::string path = IndexPath(app);
    // The explicit check separates a never-published application from an index that fails to load.
    if (::access(path.c_str(), F_OK) != 0)
        return platform::Fail("unknown application: " + app);
    AppIndex index;
    if (auto loaded = index.Load(path); !loaded)
        return loaded.Failure();
    return index;
}

platform::Result<PublishResult> Repository::Publish(const std::string& app, const std::string& dir)
{
    if (auto named = ValidApplicationName(app); !named)
        return named.Failure();
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return platform::Fail("not a directory: " + dir);
    auto locked = LockApplication(app);
    if (!locked)
        return locked.Failure();
    AppIndex index;
    // The index is read only after the lock is held, so it includes any publication that finished
    // while this one waited.
    if (::access(IndexPath(app).c_str(), F_OK) == 0) {
        if (auto loaded = index.Load(IndexPath(app)); !loaded)
            return loaded.Failure();
    }
    auto scanned = TreeScan::Walk(dir);
    if (!scanned)
        return scanned.Failure();

    PublishResult result;
    VersionRecord version;
    // Versions count up from 1: with a current version 7 the new one is 8.
    version.number = index.Current() ? index.Current()->number + 1 : 1;
    for (const ScannedFile& f : scanned.Value())
        version.files.push_back(f.record);
    result.files = version.files.size();
    const VersionRecord* previous = index.Current();
    const VersionDiff diff =
        VersionDiff::Between(previous ? previous->files : std::vector<FileRecord>{}, version.files);
    // Only a repeat publication can be unchanged; a first publication, even of an empty directory,
    // still creates version 1.
    if (previous && diff.Empty()) {
        result.unchanged = true;
        result.version = previous->number;
        return result;
    }
    result.changed = diff.Changed().size();
    result.deleted = diff.Deleted().size();
    // Dates only increase: with a newest date of 1000 and a clock reading 990, the new version
    // gets 1001.
    version.date = std::max(static_cast<double>(std::time(nullptr)), index.NewestDate() + 1);

    // When Publish returns early, the destructor of staging deletes every file still under a
    // temporary name.
    StagedFiles staging(AppDir(app));
    std::map<std::string, std::string> stored; // object -> where its content is until the commit
    if (auto objects = StoreObjects(app, scanned.Value(), staging, stored); !objects)
        return objects.Failure();
    // The new version goes into a copy, so the loaded index stays as it is on disk if a later step
    // fails.
    AppIndex next = index;
    next.Add(version);
    auto patches = MakePatches(app, next, diff.Changed(), staging, stored);
    if (!patches)
        return patches.Failure();
    result.patches = patches.Value();
    if (auto committed = staging.Commit(); !committed)
        return committed.Failure();
    // Dated when it becomes visible, a second ahead of the clock: a client is handed the current
    // second as its date, and one answered while this was being made (patches can take minutes) or
    // in this same second must still find it newer.
    next.RedateNewest(std::max(static_cast<double>(std::time(nullptr)) + 1, index.NewestDate() + 1));
    // The index is saved only after Commit has renamed and synced every object and patch, so it
    // never names a missing file.
    if (auto saved = next.Save(IndexPath(app)); !saved)
        return saved.Failure();
    result.version = version.number;
    return result;
}

// The returned descriptor holds the lock until it is destroyed; Publish keeps it alive until it
// returns.
platform::Result<UniqueFd> Repository::LockApplication(const std::string& app) const
{
    const std::string appDir = AppDir(app);
    std::error_code ec;
    fs::create_directories(appDir + "/objects", ec);
    if (!ec)
        fs::create_directories(appDir + "/patches", ec);
    if (ec)
        return platform::Fail("cannot create " + appDir + ": " + ec.message());
    // One publisher per application at a time; readers never need the lock.
    UniqueFd lock(::open((appDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // flock blocks until the publisher holding the lock ends, so two publications of one
    // application run one after the other.
    if (!lock.IsOpen() || ::flock(lock.Get(), LOCK_EX) != 0)
        return UniqueFd::Errno("cannot lock " + appDir);
    // Removing .tmp files is done only under the lock, where no other publisher can still be
    // writing them.
    StagedFiles::RemoveLeftovers(appDir + "/objects");
    StagedFiles::RemoveLeftovers(appDir + "/patches");
    return lock;
}

platform::Status Repository::StoreObjects(const std::string& app, const std::vector<ScannedFile>& files,
                                          StagedFiles& staging,
                                          std::map<std::string, std::string>& stored) const
{
    // Each new content once, even when several names carry it.
    std::vector<const ScannedFile*> missing;
    for (const ScannedFile& f : files) {
        const std::string object = ObjectPath(app, f.record.object);
        // A content is skipped when another name in this publication already stored it or when an
        // earlier publication already holds it.
        if (stored.count(f.record.object) || ::access(object.c_str(), F_OK) == 0)
            continue;
        // stored records the temporary path so MakePatches can read the new content before Commit
        // renames it.
        stored[f.record.object] = StagedFiles::TempFor(object);
        missing.push_back(&f);
    }
    return WorkerPool::ForEach(missing.size(), [&](std::size_t i) -> platform::Status {
        const ScannedFile& f = *missing[i];
        const std::string object = ObjectPath(app, f.record.object);
        const std::string tmp = StagedFiles::TempFor(object);
        UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out.IsOpen())
            return UniqueFd::Errno("cannot write " + tmp);
        // The temporary is registered as soon as it exists, so a failure later in this worker
        // still leaves it for the staging destructor to delete.
        staging.Add(object);
        // The copy is digested again so what is stored is exactly what the index names.
        const auto copied = TreeScan::Digest(f.path, out.Get());
        if (!copied)
            return copied.Failure();
        // A second digest that differs from the walk's means the source changed after it was
        // scanned, and the stored copy would not match the index.
        if (copied.Value().object != f.record.object)
            return platform::Fail(f.path + " changed while it was published");
        return {};
    });
}

platform::Result<std::size_t> Repository::MakePatches(const std::string& app, const AppIndex& next,
                                                      const std::vector<FileRecord>& changed,
                                                      StagedFiles& staging,
                                                      const std::map<std::string, std::string>& stored) const
{
    // Contents stored by this publication are still at their temporary paths; older contents are
    // at their final object paths.
    auto contentPath = [&](const std::string& object) {
        auto it = stored.find(object);
        return it != stored.end() ? it->second : ObjectPath(app, object);
    };
    // Patches from every older content of each changed name to its new content, each made once.
    struct Job
    {
        FileRecord old, now;
        std::string path;
    };
    std::vector<Job> jobs;
    std::set<std::string> planned;
    for (const FileRecord& now : changed) {
        for (const FileRecord& old : next.OlderContents(now.name)) {
            std::string path = PatchPath(app, old.object, now.object);
            // A pair made by an earlier publication is skipped, and so is a pair already planned
            // because two names changed between the same two contents.
            if (::access(path.c_str(), F_OK) == 0 || !planned.insert(path).second)
                continue;
            jobs.push_back(Job{old, now, std::move(path)});
        }
    }
    // Workers run concurrently, so the count of kept patches is atomic.
    std::atomic<std::size_t> made{0};
    const platform::Status done = WorkerPool::ForEach(jobs.size(), [&](std::size_t i) -> platform::Status {
        const Job& job = jobs[i];
        const std::string newPath = contentPath(job.now.object);
        // A pair PatchMaker judges not worth trying produces no patch and no error.
        if (!PatchMaker::WorthTrying(job.old.size, newPath, job.now.size))
            return {};
        const std::string tmp = StagedFiles::TempFor(job.path);
        UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // The payload starts with the wire form of the new content's hash, followed by the patch.
        const Bytes hash = HashToWire(job.now.hash);
        if (!out.IsOpen() || !UniqueFd::WriteAll(out.Get(), hash.data(), hash.size()))
            return UniqueFd::Errno("cannot write " + tmp);
        if (auto written = PatchMaker::Write(contentPath(job.old.object), newPath, out.Get(),
                                             std::filesystem::path(tmp).parent_path().string());
            !written) {
            ::unlink(tmp.c_str());
            return platform::Fail("cannot build a patch for " + job.now.name + ": " + written.Message());
        }
        // A patch that saves nothing is not kept; the whole file goes out instead.
        struct stat st
        {
        };
        // The file size includes the hash prefix: a 1000-byte new file with a 1000-byte patch file
        // keeps no patch.
        if (::fstat(out.Get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= job.now.size) {
            ::unlink(tmp.c_str());
            return {};
        }
        // Only a patch that is kept is registered for the commit; rejected attempts were unlinked
        // directly.
        staging.Add(job.path);
        ++made;
        return {};
    });
    if (!done)
        return done.Failure();
    return made.load();
}

} // namespace autopatcher

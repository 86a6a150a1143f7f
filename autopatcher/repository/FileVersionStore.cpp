/*
 * Answers clients from a Repository's on-disk indexes, caching one parsed index per application.
 * Load stats the index file and reuses the cached snapshot while its device, inode, size and
 * nanosecond mtime all match; a renamed-in index has a new inode, so it is reparsed at the next
 * call. Each public call loads once and works from that one shared snapshot, which stays alive for
 * the call even if another thread replaces it.
 */
#include "autopatcher/repository/FileVersionStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/repository/Repository.h"

namespace autopatcher {

FileVersionStore::FileVersionStore(const Repository& repository) : m_repository(repository) {}

platform::Result<std::shared_ptr<const FileVersionStore::Snapshot>>
FileVersionStore::Load(const std::string& app)
{
    struct stat st
    {
    };
    const std::string path = m_repository.IndexPath(app);
    // The lock covers both stat and parse, so concurrent callers parse an index only once. All
    // applications share this lock and wait on each other's loads.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any stat failure is reported as an unknown application, and the stale snapshot is dropped.
    if (::stat(path.c_str(), &st) != 0) {
        m_snapshots.erase(app);
        return platform::Fail("unknown application: " + app);
    }
    const std::int64_t mtimeNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = m_snapshots.find(app);
    if (it != m_snapshots.end() && it->second->device == st.st_dev && it->second->inode == st.st_ino &&
        it->second->size == static_cast<std::uint64_t>(st.st_size) && it->second->mtimeNs == mtimeNs)
        return it->second;
    auto loaded = m_repository.LoadApplication(app);
    if (!loaded) {
        // Dropping the entry makes the next call reparse instead of serving an index whose file
        // has changed.
        m_snapshots.erase(app);
        return loaded.Failure();
    }
    auto fresh = std::make_shared<Snapshot>();
    fresh->index = std::move(loaded).Value();
    fresh->device = st.st_dev;
    fresh->inode = st.st_ino;
    fresh->size = static_cast<std::uint64_t>(st.st_size);
    fresh->mtimeNs = mtimeNs;
    m_snapshots[app] = fresh;
    return std::shared_ptr<const Snapshot>(std::move(fresh));
}

// With the clock at 1000 and the newest version dated 1005, the date given is 1005.
double FileVersionStore::DateFor(const AppIndex& index)
{
    // Never earlier than the newest publication, so a client that stores it misses nothing.
    return std::max(static_cast<double>(std::time(nullptr)), index.NewestDate());
}

platform::Status FileVersionStore::ChangesSince(const std::string& app, double date, ChangeVisitor& visitor)
{
    const auto loaded = Load(app);
    if (!loaded)
        return loaded.Failure();
    const AppIndex& index = loaded.Value()->index;
    std::vector<const FileRecord*> changed;
    std::vector<std::string> deleted;
    index.ChangesSince(date, changed, deleted);
    // A false from Begin ends the listing without an error. The pointers in changed point into the
    // snapshot, which loaded keeps alive until return.
    if (!visitor.Begin(DateFor(index), changed.size(), deleted.size()))
        return {};
    for (const std::string& name : deleted)
        visitor.Deleted(name);
    ListedFile listed;
    for (const FileRecord* f : changed) {
        listed.name = f->name;
        listed.hash = f->hash;
        listed.size = f->size;
        visitor.Changed(listed);
    }
    return {};
}

platform::Result<double> FileVersionStore::ServerDate(const std::string& app)
{
    const auto loaded = Load(app);
    if (!loaded)
        return loaded.Failure();
    return DateFor(loaded.Value()->index);
}

platform::Result<FileOffer> FileVersionStore::Offer(const std::string& app, const FileQuery& file)
{
    const auto loaded = Load(app);
    if (!loaded)
        return loaded.Failure();
    return OfferFrom(loaded.Value()->index, m_repository.AppDir(app), file);
}

platform::Result<std::vector<FileOffer>> FileVersionStore::OfferAll(const std::string& app,
                                                                    const std::vector<FileQuery>& files)
{
    const auto loaded = Load(app);
    if (!loaded)
        return loaded.Failure();
    const std::string appDir = m_repository.AppDir(app);
    std::vector<FileOffer> offers;
    offers.reserve(files.size());
    // Every query is answered from one snapshot, so a publication during the call cannot mix
    // versions.
    for (const FileQuery& file : files)
        offers.push_back(OfferFrom(loaded.Value()->index, appDir, file));
    return offers;
}

FileOffer FileVersionStore::OfferFrom(const AppIndex& index, const std::string& appDir,
                                      const FileQuery& file) const
{
    FileOffer offer;
    const FileRecord* current = index.FindCurrent(file.name);
    if (!current)
        return offer;
    // Needs both the client's hash and size to match; without a client hash this never holds.
    if (file.clientHash && *file.clientHash == current->hash && file.clientSize == current->size) {
        offer.kind = FileOffer::Kind::UpToDate;
        return offer;
    }
    offer.kind = FileOffer::Kind::Whole;
    offer.length = current->size;
    offer.content = Repository::ObjectPathIn(appDir, current->object);
    if (!file.clientHash)
        return offer;
    // Only the newest older content matching the client's hash and size is tried. If its patch
    // file is missing, the whole file stays the offer and no earlier content is searched.
    for (const FileRecord& old : index.OlderContents(file.name)) {
        if (old.hash != *file.clientHash || old.size != file.clientSize)
            continue;
        const std::string patchPath = Repository::PatchPathIn(appDir, old.object, current->object);
        struct stat ps
        {
        };
        if (::stat(patchPath.c_str(), &ps) == 0) {
            offer.kind = FileOffer::Kind::Patch;
            offer.length = static_cast<std::uint64_t>(ps.st_size);
            offer.content = patchPath;
        }
        break;
    }
    return offer;
}

// The caller owns the returned descriptor and closes it.
platform::Result<int> FileVersionStore::OpenFile(const std::string& content)
{
    const int fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return platform::Fail("cannot read " + content + ": " + std::strerror(errno), errno);
    return fd;
}

platform::Status FileVersionStore::Read(const std::string& content, std::uint64_t offset,
                                        std::span<std::uint8_t> into)
{
    const platform::Result<int> opened = OpenFile(content);
    if (!opened)
        return opened.Failure();
    const int fd = opened.Value();
    std::size_t got = 0;
    int err = 0;
    // Retries on EINTR. A zero return means end of file and leaves err at 0, giving the "shorter"
    // message when the file ends before offset plus the buffer size.
    while (got < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < into.size())
        return platform::Fail(
            "cannot read " + content + ": " +
                (err != 0 ? std::string(std::strerror(err)) : "shorter than its index says"),
            err);
    return {};
}

} // namespace autopatcher

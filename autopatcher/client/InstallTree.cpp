/*
 * Maps server-given file names onto paths under one resolved install root and carries out the
 * file-system steps of writing them. Open creates the root and records its real path and the
 * process umask. Resolve checks a name and confirms that its deepest existing parent resolves
 * inside the root, caching parents in m_checkedDirs and m_missingDirs. A write runs CreateTemp or
 * CreateNew, which make the parent directories, then Prepare for permissions and writeback, then
 * Commit, which renames into place or beside a running program. Inspect, Remember and Remove keep
 * the optional HashCache in step when m_cache is set.
 */
#include "autopatcher/client/InstallTree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/wire/StreamHasher.h"
#include "platform/StateDirectory.h"

namespace autopatcher {

namespace {

platform::Error Errno(const std::string& what)
{
    // errno is saved before building the message, since string operations may change it.
    const int err = errno;
    return platform::Fail(what + ": " + std::strerror(err), err);
}

// realpath resolves links, "." and "..", and fails when the path does not exist.
bool RealPath(const std::string& path, std::string& out)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return false;
    out = buffer;
    return true;
}

// Examples: "/a/b" gives "/a", "/x" gives "/", and "x" gives ".".
std::string Parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool LooksExecutable(const std::string& prefix)
{
    // Matches the ELF signature or a script's "#!" line at the start of the data.
    return prefix.rfind("\x7f"
                        "ELF",
                        0) == 0 ||
           prefix.rfind("#!", 0) == 0;
}

// Read without changing it: other threads may be creating files meanwhile.
unsigned int CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<unsigned int>(std::stoul(line.substr(6), nullptr, 8));
    // Used when the Umask line is absent or the file cannot be read.
    return 022;
}

} // namespace

platform::Status InstallTree::Open(const std::string& directory)
{
    if (directory.empty())
        return platform::Fail("no install directory given");
    // Create missing levels one by one, as mkdir -p does.
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 keeps a leading slash from giving an empty first level:
        // "/srv/game/x" yields "/srv", "/srv/game", then the whole path once find returns npos.
        pos = directory.find('/', pos + 1);
        partial = directory.substr(0, pos);
        // EEXIST is accepted even for a non-directory; the stat below catches that case for the
        // final path.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            return Errno("cannot create " + partial);
    }
    // m_root is canonical, which the prefix comparisons in InsideRoot depend on.
    if (!RealPath(directory, m_root))
        return Errno("cannot open " + directory);
    struct stat st
    {
    };
    if (::stat(m_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return platform::Fail(directory + " is not a directory");
    m_umask = CurrentUmask();
    // Both caches belong to the previous root, so they are emptied.
    m_checkedDirs.clear();
    m_missingDirs.clear();
    return {};
}

platform::Status InstallTree::CheckName(std::string_view name)
{
    if (name.empty())
        return platform::Fail("empty file name");
    // Same limit as the hash cache's name bound, so every accepted name can be cached.
    if (name.size() > 511)
        return platform::Fail("file name too long");
    if (name.front() == '/')
        return platform::Fail("absolute file name");
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return platform::Fail("control character in file name");
        if (c == '\\')
            return platform::Fail("backslash in file name");
    }
    std::size_t start = 0;
    // Using <= lets a trailing slash produce a final empty part: for "a/" the parts are "a" and
    // "", so the name is refused, as is "a//b".
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return platform::Fail("file name with an empty, \".\" or \"..\" component");
        start = end + 1;
    }
    // The launcher keeps its locks and secrets there; no server decides what they are.
    const std::string_view top = name.substr(0, name.find('/'));
    if (top == platform::kStateDirectoryName)
        return platform::Fail("file name in the launcher's state folder");
    return {};
}

bool InstallTree::InsideRoot(const std::string& resolved) const
{
    // The slash check keeps "/games2" from counting as inside "/games"; a root of "/" contains
    // every path.
    return resolved == m_root ||
           (resolved.size() > m_root.size() && resolved.compare(0, m_root.size(), m_root) == 0 &&
            (m_root == "/" || resolved[m_root.size()] == '/'));
}

platform::Result<std::string> InstallTree::Resolve(const std::string& name) const
{
    if (auto named = CheckName(name); !named)
        return named.Failure();
    std::string path = m_root + "/" + name;
    const std::string parent = Parent(path);
    // A parent already checked or already recorded as missing skips the walk.
    if (m_checkedDirs.count(parent) || m_missingDirs.count(parent))
        return path;
    // The deepest existing parent decides where the path really leads.
    std::string probe = parent;
    // Walks up until lstat finds something or the root is reached; a dangling link stops the walk
    // and then fails in realpath.
    while (probe.size() > m_root.size()) {
        struct stat st
        {
        };
        if (::lstat(probe.c_str(), &st) == 0)
            break;
        probe = Parent(probe);
    }
    std::string resolved;
    // realpath follows links in the existing part, so a link leading out of the tree is refused
    // below.
    if (!RealPath(probe, resolved))
        return Errno("cannot resolve " + probe);
    if (!InsideRoot(resolved))
        return platform::Fail("file name leads outside the install directory");
    struct stat st
    {
    };
    // A parent that exists but is not a directory enters neither set and is probed again on the
    // next call.
    if (probe != parent)
        m_missingDirs.insert(parent); // made, and checked again, when a file is written there
    else if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        m_checkedDirs.insert(parent);
    return path;
}

int InstallTree::OpenExisting(const std::string& path, std::uint64_t& size) const
{
    // O_NOFOLLOW refuses a link at the final component; the caller owns and must close a returned
    // descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

platform::Result<InstallTree::LocalFile> InstallTree::Inspect(const std::string& path) const
{
    LocalFile out;
    std::uint64_t size = 0;
    const int fd = OpenExisting(path, size);
    // A missing or non-regular file is reported as not present rather than as an error.
    if (fd < 0)
        return out;
    std::uint32_t hash = 0;
    const bool ok =
        m_cache ? m_cache->HashOf(fd, NameBelowRoot(path), hash) : StreamHasher::HashFile(fd, size, hash);
    ::close(fd);
    if (!ok)
        return platform::Fail("cannot read " + path);
    out.present = true;
    out.size = size;
    out.hash = hash;
    return out;
}

void InstallTree::Remember(const std::string& path, std::uint32_t hash, const struct stat* finished) const
{
    if (m_cache)
        m_cache->Remember(NameBelowRoot(path), hash, finished);
}

std::string InstallTree::NameBelowRoot(const std::string& path) const
{
    // Example: root "/srv/game" and path "/srv/game/data/a" skip 10 characters and give "data/a";
    // a path no longer than the skip is returned unchanged.
    const std::size_t skip = m_root == "/" ? 1 : m_root.size() + 1;
    return path.size() > skip ? path.substr(skip) : path;
}

platform::Status InstallTree::MakeParents(const std::string& path) const
{
    const std::string parent = Parent(path);
    // Nothing to do when the parent is the root itself or was already checked.
    if (parent.size() <= m_root.size() || m_checkedDirs.count(parent))
        return {};
    std::size_t pos = m_root.size();
    while (pos < parent.size()) {
        // Example: root "/r" and parent "/r/a/b" give the levels "/r/a", then "/r/a/b" once find
        // returns npos.
        pos = parent.find('/', pos + 1);
        if (pos == std::string::npos)
            pos = parent.size();
        const std::string level = parent.substr(0, pos);
        if (::mkdir(level.c_str(), 0777) == 0)
            continue;
        if (errno != EEXIST)
            return Errno("cannot create directory " + level);
        // Something exists: it must be a directory that stays inside the tree.
        std::string resolved;
        struct stat st
        {
        };
        // An existing level must resolve to a directory inside the root, so a link placed there
        // cannot redirect the write.
        if (!RealPath(level, resolved) || ::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !InsideRoot(resolved))
            return platform::Fail(level + " is not a directory inside the install directory");
    }
    // Every level up to the root is recorded, so later files in the same folders skip the mkdir
    // calls.
    for (std::string level = parent; level.size() > m_root.size(); level = Parent(level))
        m_checkedDirs.insert(level);
    return {};
}

platform::Status InstallTree::CreateTemp(const std::string& path, TempFile& temp) const
{
    if (auto parents = MakeParents(path); !parents)
        return parents;
    return temp.Create(path);
}

platform::Status InstallTree::CreateNew(const std::string& path, TempFile& temp) const
{
    if (auto parents = MakeParents(path); !parents)
        return parents;
    // Only EEXIST falls back to replacing through a temporary file; any other failure is returned.
    if (auto created = temp.CreateNew(path); created || created.Failure().code != EEXIST)
        return created;
    return temp.Create(path); // there after all: replaced through a temporary file
}

platform::Result<bool> InstallTree::Prepare(TempFile& temp, const std::string& path) const
{
    struct stat st
    {
    };
    // A file created under its own name replaces nothing.
    const bool exists = !temp.InPlace() && ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        temp.Discard();
        return platform::Fail(path + " is a directory");
    }
    mode_t mode;
    // An existing regular file keeps its permission bits; otherwise, with umask 022, a program
    // gets 0755 and other data 0644.
    if (exists && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    else
        mode = (LooksExecutable(temp.Prefix()) ? 0777 : 0666) & ~static_cast<mode_t>(m_umask);
    // A new file was created with the usual bits already; only a program needs more.
    const bool created = temp.InPlace() && !LooksExecutable(temp.Prefix());
    // fchmod is used while the temporary is open, chmod on its path otherwise.
    const int chmodResult = created         ? 0
                            : temp.IsOpen() ? ::fchmod(temp.Fd(), mode)
                                            : ::chmod(temp.Path().c_str(), mode);
    if (chmodResult != 0) {
        platform::Error error = Errno("cannot set permissions");
        temp.Discard();
        return error;
    }
    // Replacing an existing file must be durable before the rename, so a power cut cannot leave
    // it empty; the writing starts now, the caller waits for it (SyncFinished) before Commit.
    if (temp.IsOpen()) {
        if (exists)
            temp.StartWriteback();
        if (auto finished = temp.Finish(false); !finished) {
            temp.Discard();
            return finished.Failure();
        }
    }
    // Tells the caller whether an existing file will be replaced, and so whether it must wait for
    // the writeback before Commit.
    return exists;
}

platform::Result<InstallTree::Outcome> InstallTree::Commit(TempFile& temp, const std::string& path) const
{
    struct stat st
    {
    };
    const bool exists = !temp.InPlace() && ::lstat(path.c_str(), &st) == 0;
    // A running program refuses to be opened for writing; the swap then waits for a restart.
    bool inUse = false;
    if (exists && S_ISREG(st.st_mode)) {
        // Opening for writing is only a probe: ETXTBSY marks a running program, and any other
        // failure leaves inUse false.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        else if (errno == ETXTBSY)
            inUse = true;
    }
    // A busy file is left alone and the data goes to path + kStagedSuffix instead.
    const std::string destination = inUse ? path + kStagedSuffix : path;
    if (auto committed = temp.CommitAs(destination); !committed) {
        temp.Discard();
        return committed.Failure();
    }
    return inUse ? Outcome::Staged : Outcome::Replaced;
}

int InstallTree::SweepTemporaryFiles(const std::string& directory)
{
    namespace fs = std::filesystem;
    // Counts only regular files that were actually unlinked.
    int removed = 0;
    std::error_code ec;
    // The iterator does not enter linked directories; each entry is judged by lstat, not by
    // what a link points to.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // Only the top-level state folder is skipped; a folder with that name deeper down is still
        // swept.
        if (it.depth() == 0 && path.filename() == platform::kStateDirectoryName) {
            it.disable_recursion_pending(); // the launcher's own state, not ours to clean
            continue;
        }
        if (!TempFile::IsTemporaryName(path.filename().string()))
            continue;
        struct stat st
        {
        };
        // lstat ensures links and directories with temporary-looking names are never unlinked.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

platform::Status InstallTree::Remove(const std::string& path) const
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0) {
        // A file that is already gone counts as removed.
        if (errno == ENOENT)
            return {};
        return Errno("cannot delete " + path);
    }
    if (S_ISDIR(st.st_mode))
        return platform::Fail(path + " is a directory; not deleted");
    if (::unlink(path.c_str()) != 0)
        return Errno("cannot delete " + path);
    // The cache entry is dropped only after the unlink succeeded.
    if (m_cache)
        m_cache->Forget(NameBelowRoot(path));
    return {};
}

} // namespace autopatcher

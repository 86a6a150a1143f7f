/*
 * Maps file names received for an install onto paths under one root directory, and writes,
 * replaces and deletes files there. Open creates the root if needed, canonicalises it and records
 * the process umask. Resolve checks a name's form and confirms that its deepest existing parent
 * resolves inside the root. CreateTemp builds the missing parent directories, checking that any
 * that already exist stay inside the root, before creating the TempFile. Install sets the final
 * permissions and commits the TempFile over the target or, when the target is a running program,
 * beside it under kStagedSuffix.
 */
#include "autopatcher/InstallTree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/StreamHasher.h"

namespace autopatcher {

namespace {

std::string Errno(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Follows symbolic links and removes "." and ".." to give an absolute path; it fails if any part
// of the path does not exist.
bool RealPath(const std::string& path, std::string& out)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return false;
    out = buffer;
    return true;
}

// Examples: "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string Parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file counts as executable when it starts with an ELF header or a "#!" line, so a new file of
// that kind gets execute bits.
bool LooksExecutable(const std::string& prefix)
{
    return prefix.rfind("\x7f"
                        "ELF",
                        0) == 0 ||
           prefix.rfind("#!", 0) == 0;
}

// Read without changing it: other threads may be creating files meanwhile.
unsigned int CurrentUmask()
{
    // /proc/self/status gives the mask in octal after "Umask:"; 022 is used when it cannot be
    // read.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<unsigned int>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

} // namespace

bool InstallTree::Open(const std::string& directory, std::string& error)
{
    if (directory.empty()) {
        error = "no install directory given";
        return false;
    }
    // Create missing levels one by one, as mkdir -p does.
    std::string partial;
    std::size_t pos = 0;
    // Example: "/srv/app" creates "/srv" and then "/srv/app". Searching from pos + 1 skips a
    // leading slash, so "" is never tried.
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        partial = directory.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            error = Errno(("cannot create " + partial).c_str());
            return false;
        }
    }
    // m_root is kept canonical so that InsideRoot can compare resolved paths with it by prefix.
    if (!RealPath(directory, m_root)) {
        error = Errno(("cannot open " + directory).c_str());
        return false;
    }
    struct stat st
    {
    };
    if (::stat(m_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = directory + " is not a directory";
        return false;
    }
    m_umask = CurrentUmask();
    return true;
}

bool InstallTree::CheckName(std::string_view name, std::string& why)
{
    if (name.empty()) {
        why = "empty file name";
        return false;
    }
    if (name.size() > 511) {
        why = "file name too long";
        return false;
    }
    if (name.front() == '/') {
        why = "absolute file name";
        return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            why = "control character in file name";
            return false;
        }
        if (c == '\\') {
            why = "backslash in file name";
            return false;
        }
    }
    std::size_t start = 0;
    // Letting start reach one past the end also checks the last component. So "a/" splits into "a"
    // and "" and is refused, and "a//b" is refused the same way.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            why = "file name with an empty, \".\" or \"..\" component";
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool InstallTree::InsideRoot(const std::string& resolved) const
{
    // The character after the root prefix must be '/', so the root "/srv/app" does not accept
    // "/srv/apple". A root of "/" contains every absolute path.
    return resolved == m_root ||
           (resolved.size() > m_root.size() && resolved.compare(0, m_root.size(), m_root) == 0 &&
            (m_root == "/" || resolved[m_root.size()] == '/'));
}

bool InstallTree::Resolve(const std::string& name, std::string& path, std::string& why) const
{
    if (!CheckName(name, why))
        return false;
    path = m_root + "/" + name;
    // The deepest existing parent decides where the path really leads.
    std::string probe = Parent(path);
    // lstat stops at an existing symbolic link itself, and realpath then follows it, so a link
    // that points out of the tree is caught here. If nothing below the root exists, the root
    // itself is resolved.
    while (probe.size() > m_root.size()) {
        struct stat st
        {
        };
        if (::lstat(probe.c_str(), &st) == 0)
            break;
        probe = Parent(probe);
    }
    std::string resolved;
    if (!RealPath(probe, resolved)) {
        why = Errno(("cannot resolve " + probe).c_str());
        return false;
    }
    if (!InsideRoot(resolved)) {
        why = "file name leads outside the install directory";
        return false;
    }
    return true;
}

int InstallTree::OpenExisting(const std::string& path, std::uint64_t& size) const
{
    // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open of a
    // FIFO from blocking before fstat rejects it.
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

bool InstallTree::Inspect(const std::string& path, LocalFile& out, std::string& error) const
{
    out = {};
    std::uint64_t size = 0;
    const int fd = OpenExisting(path, size);
    // A missing or non-regular file is reported as success, with out left in its reset state.
    if (fd < 0)
        return true;
    std::uint32_t hash = 0;
    const bool ok = StreamHasher::HashFile(fd, size, hash);
    ::close(fd);
    if (!ok) {
        error = "cannot read " + path;
        return false;
    }
    out.present = true;
    out.size = size;
    out.hash = hash;
    return true;
}

bool InstallTree::MakeParents(const std::string& path, std::string& error) const
{
    const std::string parent = Parent(path);
    // Levels at or above the root need nothing, because Open created the root.
    if (parent.size() <= m_root.size())
        return true;
    std::size_t pos = m_root.size();
    // The search starts just after the root, so only levels below it are made: root "/r" and
    // parent "/r/a/b" give "/r/a" and then "/r/a/b".
    while (pos < parent.size()) {
        pos = parent.find('/', pos + 1);
        if (pos == std::string::npos)
            pos = parent.size();
        const std::string level = parent.substr(0, pos);
        if (::mkdir(level.c_str(), 0777) == 0)
            continue;
        if (errno != EEXIST) {
            error = Errno(("cannot create directory " + level).c_str());
            return false;
        }
        // Something exists: it must be a directory that stays inside the tree.
        std::string resolved;
        struct stat st
        {
        };
        if (!RealPath(level, resolved) || ::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !InsideRoot(resolved)) {
            error = level + " is not a directory inside the install directory";
            return false;
        }
    }
    return true;
}

bool InstallTree::CreateTemp(const std::string& path, TempFile& temp, std::string& error) const
{
    return MakeParents(path, error) && temp.Create(path, error);
}

InstallTree::Outcome InstallTree::Install(TempFile& temp, const std::string& path, std::string& error) const
{
    struct stat st
    {
    };
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error = path + " is a directory";
        temp.Discard();
        return Outcome::Failed;
    }
    mode_t mode;
    // An existing regular file keeps its permission bits. A new one gets 0777 or 0666, masked by
    // the umask read at Open.
    if (exists && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    else
        mode = (LooksExecutable(temp.Prefix()) ? 0777 : 0666) & ~static_cast<mode_t>(m_umask);
    // fchmod is used while the temp file is still open; otherwise the mode is set by path.
    const int chmodResult = temp.IsOpen() ? ::fchmod(temp.Fd(), mode) : ::chmod(temp.Path().c_str(), mode);
    if (chmodResult != 0) {
        error = Errno("cannot set permissions");
        temp.Discard();
        return Outcome::Failed;
    }
    // Replacing an existing file is made durable first, so a power cut cannot leave it empty.
    if (temp.IsOpen() && !temp.Finish(exists, error)) {
        temp.Discard();
        return Outcome::Failed;
    }

    // A running program refuses to be opened for writing; the swap then waits for a restart.
    bool inUse = false;
    if (exists && S_ISREG(st.st_mode)) {
        // Opening for writing is only a probe. ETXTBSY marks an executable that is running now;
        // any other failure counts as not in use.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        else if (errno == ETXTBSY)
            inUse = true;
    }
    const std::string destination = inUse ? path + kStagedSuffix : path;
    if (!temp.CommitAs(destination, error)) {
        temp.Discard();
        return Outcome::Failed;
    }
    return inUse ? Outcome::Staged : Outcome::Replaced;
}

bool InstallTree::Remove(const std::string& path, std::string& error) const
{
    struct stat st
    {
    };
    // A name that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = Errno(("cannot delete " + path).c_str());
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + " is a directory; not deleted";
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        error = Errno(("cannot delete " + path).c_str());
        return false;
    }
    return true;
}

} // namespace autopatcher

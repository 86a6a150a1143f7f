/*
 * Stores published versions of applications in a directory tree. A marker file identifies the
 * repository, and each application has an index, objects named by their SHA-256 digest, and bsdiff
 * patches between pairs of objects. Publish walks a source directory and copies each new content
 * into objects through a temporary file, which it digests again. If the resulting file list
 * differs from the current version, it adds a version to a copy of the index, builds patches from
 * the older contents of each changed name, and saves the index last. An exclusive lock per
 * application lets only one publisher work on an application at a time, and files are written
 * under temporary names and then renamed into place.
 */
#include "autopatcher/Repository.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include <bzlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/AutopatcherMessages.h"
#include "autopatcher/BsDiff.h"
#include "autopatcher/RakNetHash.h"

namespace fs = std::filesystem;

namespace autopatcher {

namespace {

constexpr const char* kMarker = "autopatch-repository";
constexpr const char* kMarkerText = "autopatch repository 1\n";
// bsdiff holds both files, the suffix array and its output in memory (about 9 bytes per byte).
constexpr std::uint64_t kMaxPatchInput = 1ull << 30;
// Old contents under 1/16 of the new size count as small (see PatchFromSmallOldCanPay).
constexpr std::uint64_t kSmallOldRatio = 16;

// errno is saved before the message is built, so the string operations cannot overwrite it.
platform::Error Errno(const std::string& what)
{
    const int err = errno;
    return platform::Fail(what + ": " + std::strerror(err), err);
}

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Retries after EINTR and stops early only at end of file, so a got below n means the file is
// shorter. It returns false only on a read error.
bool ReadFull(int fd, std::uint8_t* buf, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Loops over short writes; a write that returns 0 counts as a failure, so the loop cannot spin.
bool WriteFull(int fd, const std::uint8_t* buf, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Lower-case, two digits per byte, high nibble first: the byte 0xA5 becomes "a5".
std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Reads a file once, computing its SHA-256 and RakNet hash, optionally copying it to `copyFd`.
// The record's name is left to the caller.
platform::Result<FileRecord> Digest(const std::string& path, int copyFd)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return Errno("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return platform::Fail("SHA-256 unavailable");
    // RakNet hashes in 64 KiB blocks seeded with the total length; the buffer is a multiple.
    constexpr std::size_t kBlock = 65536;
    std::vector<std::uint8_t> buf(16 * kBlock);
    // The seed is the size from fstat; the total check after the loop makes sure it equals the
    // number of bytes hashed.
    std::uint32_t hash = static_cast<std::uint32_t>(st.st_size);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ReadFull(fd.get(), buf.data(), buf.size(), got))
            return Errno("cannot read " + path);
        if (got == 0)
            break;
        total += got;
        EVP_DigestUpdate(sha.get(), buf.data(), got);
        // The buffer is 16 blocks long, so each full read splits exactly into RakNet's 64 KiB
        // blocks; only the last read may end in a partial block.
        for (std::size_t off = 0; off < got; off += kBlock)
            hash = RakNetHash::Block(buf.data() + off, std::min(kBlock, got - off), hash);
        if (copyFd >= 0 && !WriteFull(copyFd, buf.data(), got))
            return Errno("cannot write the repository");
        // ReadFull returns a short count only at end of file, so a partial buffer is the last one.
        if (got < buf.size())
            break;
    }
    if (total != static_cast<std::uint64_t>(st.st_size))
        return platform::Fail(path + " changed while it was read");
    if (total >= (1ull << 32))
        return platform::Fail(path + ": files of 4 GiB or more cannot be sent");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(sha.get(), md, &mdLen);
    FileRecord rec;
    rec.object = Hex(md, mdLen);
    // An empty content gets hash 0 rather than its seed.
    rec.hash = total == 0 ? 0 : hash;
    rec.size = total;
    return rec;
}

platform::Result<std::vector<std::uint8_t>> ReadWhole(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return Errno("cannot read " + path);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    if (!ReadFull(fd.get(), out.data(), out.size(), got) || got != out.size())
        return Errno("cannot read " + path);
    return out;
}

// Writes a file under a temporary name and renames it into place once it is on disk.
platform::Status WriteAtomically(const std::string& path, const std::vector<std::uint8_t>& a,
                                 const std::vector<std::uint8_t>& b)
{
    const std::string tmp = path + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !WriteFull(fd.get(), a.data(), a.size()) ||
        !WriteFull(fd.get(), b.data(), b.size()) || ::fsync(fd.get()) != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
        // The error is built before unlink, so it carries the errno of the step that failed.
        platform::Error error = Errno("cannot write " + path);
        ::unlink(tmp.c_str());
        return error;
    }
    return {};
}

// Letters, digits, '_' and '-' stay as they are; every other byte becomes '%' and two upper-case
// hex digits. So "My App" becomes "My%20App", and no escaped name can contain '/' or be "." or
// "..".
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

// An old content far smaller than the new one can only make a patch that pays by compressing the
// new bytes. Building it still costs a suffix-array search for every new byte (over a minute for
// tens of megabytes), so it is tried only when a sample of the new content compresses at all.
bool PatchFromSmallOldCanPay(const std::vector<std::uint8_t>& newData)
{
    // Samples up to 1 MiB from the middle of the new content and compresses it with bzip2 block
    // size 1. The output buffer is sized to bzip2's worst case.
    constexpr std::size_t kSample = 1u << 20;
    const std::size_t size = std::min(kSample, newData.size());
    const std::size_t from = (newData.size() - size) / 2;
    std::vector<char> out(size + size / 100 + 600);
    unsigned outLength = static_cast<unsigned>(out.size());
    std::vector<char> in(newData.begin() + static_cast<std::ptrdiff_t>(from),
                         newData.begin() + static_cast<std::ptrdiff_t>(from + size));
    if (BZ2_bzBuffToBuffCompress(out.data(), &outLength, in.data(), static_cast<unsigned>(size), 1, 0, 0) !=
        BZ_OK)
        return true; // cannot tell: try the patch
    // It must shrink by more than a tenth: a 1 MiB sample has to compress below 943719 bytes.
    return outLength < size - size / 10;
}

} // namespace

platform::Status Repository::ValidApplicationName(const std::string& app)
{
    if (app.empty() || app.size() > 100)
        return platform::Fail("application name must have 1 to 100 bytes");
    if (std::any_of(app.begin(), app.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return platform::Fail("application name contains control characters");
    return {};
}

platform::Status Repository::ValidFileName(const std::string& name)
{
    if (name.empty() || name.size() >= static_cast<std::size_t>(autopatcher::kMaxNameChars))
        return platform::Fail("file name longer than " + std::to_string(autopatcher::kMaxNameChars - 1) +
                              " bytes: " + name);
    // Clients write the name below their directory as it stands; keep it plain and portable.
    if (std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':';
        }))
        return platform::Fail("file name with a control character, '\\' or ':' cannot be published: " + name);
    return {};
}

platform::Status Repository::Open(const std::string& root, bool create)
{
    m_root = root;
    std::error_code ec;
    const fs::path marker = fs::path(root) / kMarker;
    // An existing marker is enough to open, but the directory must still be readable and
    // searchable.
    if (fs::is_regular_file(marker, ec)) {
        if (::access(root.c_str(), R_OK | X_OK) != 0)
            return Errno("cannot read repository " + root);
        return {};
    }
    if (!create)
        return platform::Fail(root + " is not an autopatch repository");
    // A non-empty directory without a marker is refused, so existing files are never mixed into a
    // new repository.
    if (fs::exists(root, ec) && !(fs::is_directory(root, ec) && fs::is_empty(root, ec)))
        return platform::Fail(root + " exists and is not an autopatch repository");
    fs::create_directories(fs::path(root) / "apps", ec);
    if (ec)
        return platform::Fail("cannot create repository " + root + ": " + ec.message());
    // The marker is written last, so a repository whose creation stopped part way is not
    // recognised as one.
    return WriteAtomically(
        marker.string(), std::vector<std::uint8_t>(kMarkerText, kMarkerText + std::strlen(kMarkerText)), {});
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
    return AppDir(app) + "/objects/" + object;
}

std::string Repository::PatchPath(const std::string& app, const std::string& from,
                                  const std::string& to) const
{
    // A patch is named by its old and new object digests, so any later publish with the same pair
    // finds it already built.
    return AppDir(app) + "/patches/" + from + "-" + to;
}

platform::Result<AppIndex> Repository::LoadApplication(const std::string& app) const
{
    const std::string path = IndexPath(app);
    if (::access(path.c_str(), F_OK) != 0)
        return platform::Fail("unknown application: " + app);
    AppIndex index;
    if (auto loaded = index.Load(path); !loaded)
        return loaded.Failure();
    return index;
}

platform::Result<PublishResult> Repository::Publish(const std::string& app, const std::string& dir)
{
    PublishResult result;
    if (auto named = ValidApplicationName(app); !named)
        return named.Failure();
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return platform::Fail("not a directory: " + dir);
    const std::string appDir = AppDir(app);
    fs::create_directories(appDir + "/objects", ec);
    if (!ec)
        fs::create_directories(appDir + "/patches", ec);
    if (ec)
        return platform::Fail("cannot create " + appDir + ": " + ec.message());
    // One publisher per application at a time; readers never need the lock.
    Fd lock(::open((appDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // flock blocks until any other publisher of this application finishes. The lock is released
    // when the Fd closes on return.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0)
        return Errno("cannot lock " + appDir);
    AppIndex index;
    // A missing index means a first publish; an index that exists but fails to load stops the
    // publish.
    if (::access(IndexPath(app).c_str(), F_OK) == 0) {
        if (auto loaded = index.Load(IndexPath(app)); !loaded)
            return loaded.Failure();
    }

    // The tree: regular files (symbolic links to files followed), names relative with '/'.
    std::vector<std::pair<std::string, std::string>> found;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows symbolic links, so links to files count. Directories and other
        // entries are skipped.
        if (!it->is_regular_file(ec))
            continue;
        const std::string name = fs::relative(it->path(), dir, ec).generic_string();
        if (ec)
            break;
        if (auto valid = ValidFileName(name); !valid)
            return valid.Failure();
        found.emplace_back(name, it->path().string());
    }
    if (ec)
        return platform::Fail("cannot read " + dir + ": " + ec.message());
    // Sorting by name keeps the file list, and its comparison with the previous version,
    // independent of directory order.
    std::sort(found.begin(), found.end());

    VersionRecord version;
    version.number = index.Current() ? index.Current()->number + 1 : 1;
    for (const auto& [name, path] : found) {
        auto digested = Digest(path, -1);
        if (!digested)
            return digested.Failure();
        FileRecord rec = std::move(digested).Value();
        rec.name = name;
        const std::string object = ObjectPath(app, rec.object);
        // Objects are named by content digest, so content already stored under any name or version
        // is not copied again.
        if (::access(object.c_str(), F_OK) != 0) {
            const std::string tmp = object + ".tmp";
            Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (out.get() < 0)
                return Errno("cannot write " + tmp);
            // The copy is digested again so what is stored is exactly what the index names.
            const auto copied = Digest(path, out.get());
            // If the source changed between the two reads, the digests differ and the temp file is
            // removed.
            if (!copied || copied.Value().object != rec.object || ::fsync(out.get()) != 0 ||
                std::rename(tmp.c_str(), object.c_str()) != 0) {
                ::unlink(tmp.c_str());
                return platform::Fail(path + " changed while it was published");
            }
        }
        version.files.push_back(std::move(rec));
    }
    result.files = version.files.size();

    const VersionRecord* previous = index.Current();
    // When the file list equals the current version's, no version is added and the index is not
    // written.
    if (previous && previous->files == version.files) {
        result.unchanged = true;
        result.version = previous->number;
        return result;
    }
    const double now = static_cast<double>(std::time(nullptr));
    // Dates strictly increase: if the clock reads earlier than the newest date, the version is
    // dated one second after it. That keeps it past index.NewestDate(), which the ChangesSince
    // call below uses.
    version.date = std::max(now, index.NewestDate() + 1);
    AppIndex next = index;
    next.Add(version);
    const Changes changes = next.ChangesSince(index.NewestDate());
    // On a first publish, every file counts as changed and none as deleted.
    result.changed = previous ? changes.changed.size() : version.files.size();
    result.deleted = previous ? changes.deleted.size() : 0;

    // Patches from every older content of each changed name to its new content.
    for (const FileRecord& m_now : changes.changed) {
        // Empty contents and contents over 1 GiB get no patches.
        if (m_now.size == 0 || m_now.size > kMaxPatchInput)
            continue;
        std::vector<std::uint8_t> newData;
        // The probe runs at most once per new content: 1 means it pays, -1 means it does not.
        int smallOldCanPay = 0; // 0: not probed yet
        for (const FileRecord& old : next.OlderContents(m_now.name)) {
            const std::string patchPath = PatchPath(app, old.object, m_now.object);
            if (old.size > kMaxPatchInput || ::access(patchPath.c_str(), F_OK) == 0)
                continue;
            // The new content is read only once some old content actually needs a patch.
            if (newData.empty()) {
                auto read = ReadWhole(ObjectPath(app, m_now.object));
                if (!read)
                    return read.Failure();
                newData = std::move(read).Value();
            }
            // Example: a 1 MiB old content against a 20 MiB new one is small, since 16 MiB is less
            // than 20 MiB, so it is patched only if the sample compresses.
            if (old.size * kSmallOldRatio < m_now.size) {
                if (smallOldCanPay == 0)
                    smallOldCanPay = PatchFromSmallOldCanPay(newData) ? 1 : -1;
                if (smallOldCanPay < 0)
                    continue;
            }
            const auto oldData = ReadWhole(ObjectPath(app, old.object));
            if (!oldData)
                return oldData.Failure();
            const auto patch = BsDiff::Create(oldData.Value(), newData);
            if (!patch)
                return platform::Fail("cannot build a patch for " + m_now.name + ": " + patch.Message());
            // A patch that saves nothing is not kept; the whole file goes out instead.
            if (patch.Value().size() + autopatcher::kHashBytes >= m_now.size)
                continue;
            // The stored patch starts with the new content's hash in wire form, followed by the
            // bsdiff data.
            if (auto written = WriteAtomically(patchPath, autopatcher::HashToWire(m_now.hash), patch.Value());
                !written)
                return written.Failure();
            ++result.patches;
        }
    }
    // The index is saved only after all of its objects and patches are written, so every file it
    // names is already on disk.
    if (auto saved = next.Save(IndexPath(app)); !saved)
        return saved.Failure();
    result.version = version.number;
    return result;
}

} // namespace autopatcher

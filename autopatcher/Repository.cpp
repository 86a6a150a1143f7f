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

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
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
bool Digest(const std::string& path, int copyFd, FileRecord& rec, std::string& error)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = Errno("cannot read " + path);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 unavailable";
        return false;
    }
    // RakNet hashes in 64 KiB blocks seeded with the total length; the buffer is a multiple.
    constexpr std::size_t kBlock = 65536;
    std::vector<std::uint8_t> buf(16 * kBlock);
    std::uint32_t hash = static_cast<std::uint32_t>(st.st_size);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ReadFull(fd.get(), buf.data(), buf.size(), got)) {
            error = Errno("cannot read " + path);
            return false;
        }
        if (got == 0)
            break;
        total += got;
        EVP_DigestUpdate(sha.get(), buf.data(), got);
        for (std::size_t off = 0; off < got; off += kBlock)
            hash = RakNetHash::Block(buf.data() + off, std::min(kBlock, got - off), hash);
        if (copyFd >= 0 && !WriteFull(copyFd, buf.data(), got)) {
            error = Errno("cannot write the repository");
            return false;
        }
        if (got < buf.size())
            break;
    }
    if (total != static_cast<std::uint64_t>(st.st_size)) {
        error = path + " changed while it was read";
        return false;
    }
    if (total >= (1ull << 32)) {
        error = path + ": files of 4 GiB or more cannot be sent";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(sha.get(), md, &mdLen);
    rec.object = Hex(md, mdLen);
    rec.hash = total == 0 ? 0 : hash;
    rec.size = total;
    return true;
}

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& out, std::string& error)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = Errno("cannot read " + path);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    if (!ReadFull(fd.get(), out.data(), out.size(), got) || got != out.size()) {
        error = Errno("cannot read " + path);
        return false;
    }
    return true;
}

// Writes a file under a temporary name and renames it into place once it is on disk.
bool WriteAtomically(const std::string& path, const std::vector<std::uint8_t>& a,
                     const std::vector<std::uint8_t>& b, std::string& error)
{
    const std::string tmp = path + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !WriteFull(fd.get(), a.data(), a.size()) ||
        !WriteFull(fd.get(), b.data(), b.size()) || ::fsync(fd.get()) != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = Errno("cannot write " + path);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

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
    return outLength < size - size / 10;
}

} // namespace

bool Repository::ValidApplicationName(const std::string& app, std::string& error)
{
    if (app.empty() || app.size() > 100) {
        error = "application name must have 1 to 100 bytes";
        return false;
    }
    if (std::any_of(app.begin(), app.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        error = "application name contains control characters";
        return false;
    }
    return true;
}

bool Repository::ValidFileName(const std::string& name, std::string& error)
{
    if (name.empty() || name.size() >= static_cast<std::size_t>(autopatcher::kMaxNameChars)) {
        error = "file name longer than " + std::to_string(autopatcher::kMaxNameChars - 1) + " bytes: " + name;
        return false;
    }
    // Clients write the name below their directory as it stands; keep it plain and portable.
    if (std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':';
        })) {
        error = "file name with a control character, '\\' or ':' cannot be published: " + name;
        return false;
    }
    return true;
}

bool Repository::Open(const std::string& root, bool create, std::string& error)
{
    m_root = root;
    std::error_code ec;
    const fs::path marker = fs::path(root) / kMarker;
    if (fs::is_regular_file(marker, ec)) {
        if (::access(root.c_str(), R_OK | X_OK) != 0) {
            error = Errno("cannot read repository " + root);
            return false;
        }
        return true;
    }
    if (!create) {
        error = root + " is not an autopatch repository";
        return false;
    }
    if (fs::exists(root, ec) && !(fs::is_directory(root, ec) && fs::is_empty(root, ec))) {
        error = root + " exists and is not an autopatch repository";
        return false;
    }
    fs::create_directories(fs::path(root) / "apps", ec);
    if (ec) {
        error = "cannot create repository " + root + ": " + ec.message();
        return false;
    }
    return WriteAtomically(marker.string(),
                           std::vector<std::uint8_t>(kMarkerText, kMarkerText + std::strlen(kMarkerText)), {},
                           error);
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
    return AppDir(app) + "/patches/" + from + "-" + to;
}

bool Repository::LoadApplication(const std::string& app, AppIndex& index, std::string& error) const
{
    const std::string path = IndexPath(app);
    if (::access(path.c_str(), F_OK) != 0) {
        error = "unknown application: " + app;
        return false;
    }
    return index.Load(path, error);
}

bool Repository::Publish(const std::string& app, const std::string& dir, PublishResult& result,
                         std::string& error)
{
    result = PublishResult{};
    if (!ValidApplicationName(app, error))
        return false;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = "not a directory: " + dir;
        return false;
    }
    const std::string appDir = AppDir(app);
    fs::create_directories(appDir + "/objects", ec);
    if (!ec)
        fs::create_directories(appDir + "/patches", ec);
    if (ec) {
        error = "cannot create " + appDir + ": " + ec.message();
        return false;
    }
    // One publisher per application at a time; readers never need the lock.
    Fd lock(::open((appDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
        error = Errno("cannot lock " + appDir);
        return false;
    }
    AppIndex index;
    if (::access(IndexPath(app).c_str(), F_OK) == 0 && !index.Load(IndexPath(app), error))
        return false;

    // The tree: regular files (symbolic links to files followed), names relative with '/'.
    std::vector<std::pair<std::string, std::string>> found;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        const std::string name = fs::relative(it->path(), dir, ec).generic_string();
        if (ec)
            break;
        if (!ValidFileName(name, error))
            return false;
        found.emplace_back(name, it->path().string());
    }
    if (ec) {
        error = "cannot read " + dir + ": " + ec.message();
        return false;
    }
    std::sort(found.begin(), found.end());

    VersionRecord version;
    version.number = index.Current() ? index.Current()->number + 1 : 1;
    for (const auto& [name, path] : found) {
        FileRecord rec;
        rec.name = name;
        if (!Digest(path, -1, rec, error))
            return false;
        const std::string object = ObjectPath(app, rec.object);
        if (::access(object.c_str(), F_OK) != 0) {
            const std::string tmp = object + ".tmp";
            Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            FileRecord copied;
            if (out.get() < 0) {
                error = Errno("cannot write " + tmp);
                return false;
            }
            // The copy is digested again so what is stored is exactly what the index names.
            if (!Digest(path, out.get(), copied, error) || copied.object != rec.object ||
                ::fsync(out.get()) != 0 || std::rename(tmp.c_str(), object.c_str()) != 0) {
                if (error.empty() || copied.object != rec.object)
                    error = path + " changed while it was published";
                ::unlink(tmp.c_str());
                return false;
            }
        }
        version.files.push_back(std::move(rec));
    }
    result.files = version.files.size();

    const VersionRecord* previous = index.Current();
    if (previous && previous->files == version.files) {
        result.unchanged = true;
        result.version = previous->number;
        return true;
    }
    const double now = static_cast<double>(std::time(nullptr));
    version.date = std::max(now, index.NewestDate() + 1);
    AppIndex next = index;
    next.Add(version);
    const Changes changes = next.ChangesSince(index.NewestDate());
    result.changed = previous ? changes.changed.size() : version.files.size();
    result.deleted = previous ? changes.deleted.size() : 0;

    // Patches from every older content of each changed name to its new content.
    for (const FileRecord& m_now : changes.changed) {
        if (m_now.size == 0 || m_now.size > kMaxPatchInput)
            continue;
        std::vector<std::uint8_t> newData;
        int smallOldCanPay = 0; // 0: not probed yet
        for (const FileRecord& old : next.OlderContents(m_now.name)) {
            const std::string patchPath = PatchPath(app, old.object, m_now.object);
            if (old.size > kMaxPatchInput || ::access(patchPath.c_str(), F_OK) == 0)
                continue;
            std::vector<std::uint8_t> oldData, patch;
            if (newData.empty() && !ReadWhole(ObjectPath(app, m_now.object), newData, error))
                return false;
            if (old.size * kSmallOldRatio < m_now.size) {
                if (smallOldCanPay == 0)
                    smallOldCanPay = PatchFromSmallOldCanPay(newData) ? 1 : -1;
                if (smallOldCanPay < 0)
                    continue;
            }
            if (!ReadWhole(ObjectPath(app, old.object), oldData, error))
                return false;
            if (!BsDiff::Create(oldData, newData, patch, error)) {
                error = "cannot build a patch for " + m_now.name + ": " + error;
                return false;
            }
            // A patch that saves nothing is not kept; the whole file goes out instead.
            if (patch.size() + autopatcher::kHashBytes >= m_now.size)
                continue;
            if (!WriteAtomically(patchPath, autopatcher::HashToWire(m_now.hash), patch, error))
                return false;
            ++result.patches;
        }
    }
    if (!next.Save(IndexPath(app), error))
        return false;
    result.version = version.number;
    return true;
}

} // namespace autopatcher

/*
 * Keeps, across runs, a map from file names below one install root to 32-bit content hashes, each
 * usable only while the file's device, inode, size, mtime and ctime equal the stamp it was hashed
 * with. Load reads the whole cache file, and Parse checks the magic bytes, a trailing SHA-256 over
 * everything before it, the version and the root's path and identity before accepting entries; any
 * failure leaves the map empty. During a run, HashOf, Remember, Store and Forget update entries
 * and set m_changed, and DropUnseen prunes names nobody touched. Save rechecks recently stamped
 * entries, serializes, and replaces the file through a temporary file and a rename.
 */
#include "autopatcher/client/HashCache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/support/TempFile.h"
#include "autopatcher/support/UniqueFd.h"
#include "autopatcher/wire/StreamHasher.h"
#include "platform/StateDirectory.h"

namespace autopatcher {

namespace {

constexpr char kMagic[8] = {'L', 'N', 'C', 'H', 'H', 'A', 'S', 'H'};
constexpr std::uint32_t kVersion = 1;
// Size of a SHA-256 digest; Digest returns an empty string for any other length, and an empty
// string never equals a 32-byte trailer.
constexpr std::size_t kDigestBytes = 32;
// Bounds for reading: a million files with long names fit well within them.
constexpr std::uint64_t kMaxFileBytes = 512ull << 20;
// Bounds the count that Parse passes to reserve, so a bad count field cannot request a huge
// allocation.
constexpr std::uint64_t kMaxEntries = 4'000'000;
// Put neither stores longer names nor does Parse accept them; the limit also fits the 16-bit
// length field.
constexpr std::size_t kMaxNameBytes = 511;
constexpr std::size_t kMaxRootBytes = 4096;

std::int64_t Nanoseconds(const timespec& t)
{
    // Worked example: {tv_sec = 2, tv_nsec = 5} gives 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Little-endian, appended at once: a cache of 100,000 entries has millions of these bytes.
template <typename T> void PutLe(std::string& out, T v)
{
    // Byte i holds bits 8i to 8i+7, so a uint32 0x01020304 is written as 04 03 02 01.
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<char>(v >> (8 * i));
    out.append(bytes, sizeof bytes);
}

// The fixed-width wrappers convert each argument to the exact field width before PutLe, so a
// size_t or int64 argument cannot widen a field.
void PutU16(std::string& out, std::uint16_t v)
{
    PutLe(out, v);
}

void PutU32(std::string& out, std::uint32_t v)
{
    PutLe(out, v);
}

void PutU64(std::string& out, std::uint64_t v)
{
    PutLe(out, v);
}

// Reads little-endian fields and byte runs, refusing to run past the end.
class Reader
{
public:
    // Holds a reference to `bytes`, which must outlive the Reader; `end` stops reading before the
    // digest trailer.
    Reader(const std::string& bytes, std::size_t end) : m_bytes(bytes), m_end(end) {}

    bool Take(std::size_t count, const char*& at)
    {
        // Compares against the bytes left instead of computing m_pos + count, which avoids
        // overflow; m_pos never passes m_end because it only advances when the count fits.
        if (count > m_end - m_pos)
            return false;
        at = m_bytes.data() + m_pos;
        m_pos += count;
        return true;
    }
    template <class T> bool Number(T& v)
    {
        const char* at = nullptr;
        if (!Take(sizeof(T), at))
            return false;
        // Assembles the value in 64 bits and then narrows it; for the signed time fields this cast
        // restores the bit pattern that Serialize wrote from a static_cast to uint64.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
        v = static_cast<T>(value);
        return true;
    }
    // Parse requires this, so stray bytes between the last entry and the digest make the file
    // damaged.
    bool AtEnd() const { return m_pos == m_end; }

private:
    const std::string& m_bytes;
    std::size_t m_end;
    std::size_t m_pos = 0;
};

std::string Digest(const char* data, std::size_t length)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_Digest(data, length, md, &mdLength, EVP_sha256(), nullptr) != 1 || mdLength != kDigestBytes)
        return {};
    return std::string(reinterpret_cast<const char*>(md), mdLength);
}

} // namespace

// All five fields must match; the ctime comparison catches a content change even when mtime was
// set back afterwards.
bool HashCache::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size && mtimeNs == other.mtimeNs &&
           ctimeNs == other.ctimeNs;
}

HashCache::Stamp HashCache::Stamp::Of(const struct stat& st)
{
    Stamp s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtimeNs = Nanoseconds(st.st_mtim);
    s.ctimeNs = Nanoseconds(st.st_ctim);
    return s;
}

namespace {

// Fills only device and inode and leaves the rest zero; Parse compares both, so a folder replaced
// at the same path is refused.
bool RootIdentity(const std::string& root, HashCache::Stamp& out)
{
    struct stat st
    {
    };
    if (::stat(root.c_str(), &st) != 0)
        return false;
    out = HashCache::Stamp{};
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

} // namespace

// Clears m_changed as well, so Save writes nothing until some entry is put or removed.
void HashCache::Reset(const std::string& root)
{
    m_root = root;
    m_entries.clear();
    m_changed = false;
    m_loadProblem.clear();
    m_hashedBytes = 0;
}

void HashCache::Load(const std::string& root)
{
    // Reset runs first so that every early return below leaves an empty cache bound to `root`.
    Reset(root);
    RemoveStaleTemporaries();
    const std::string path = root + "/" + platform::kStateDirectoryName + "/" + kFileName;
    // O_NOFOLLOW refuses a link as the final component, and O_NONBLOCK keeps a FIFO placed there
    // from blocking the open; fstat then rejects anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st
    {
    };
    if (!fd.IsOpen()) {
        if (errno != ENOENT) // none yet is no problem
            m_loadProblem = std::string("cannot open: ") + std::strerror(errno);
        return;
    }
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m_loadProblem = "not a regular file";
        return;
    }
    // The size is checked before the buffer is allocated from it.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        m_loadProblem = "too large";
        return;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A short read, for example from a file that shrank after fstat, counts as a failure.
    if (!UniqueFd::ReadFull(fd.Get(), reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), got) ||
        got != bytes.size()) {
        m_loadProblem = "cannot read";
        return;
    }
    // Parse may already have inserted entries before failing, so they are cleared; a more specific
    // message set by Parse is kept, and truncated fields get "damaged".
    if (!Parse(bytes)) {
        m_entries.clear();
        if (m_loadProblem.empty())
            m_loadProblem = "damaged";
    }
}

bool HashCache::Parse(const std::string& bytes)
{
    // A file must hold at least the magic and the digest; one holding only those passes here and
    // then fails when the version is read.
    if (bytes.size() < sizeof kMagic + kDigestBytes ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        m_loadProblem = "not a hash cache";
        return false;
    }
    // The digest covers every byte before the last 32, and the Reader is limited to that range so
    // the trailer is never read as fields.
    const std::size_t bodyEnd = bytes.size() - kDigestBytes;
    if (Digest(bytes.data(), bodyEnd) != bytes.substr(bodyEnd)) {
        m_loadProblem = "checksum mismatch";
        return false;
    }
    Reader in(bytes, bodyEnd);
    const char* at = nullptr;
    std::uint32_t version = 0;
    // The magic is taken again only to step past it.
    if (!in.Take(sizeof kMagic, at) || !in.Number(version) || version != kVersion) {
        m_loadProblem = "another version";
        return false;
    }
    std::uint64_t rootDevice = 0, rootInode = 0, count = 0;
    std::uint32_t rootLength = 0;
    if (!in.Number(rootDevice) || !in.Number(rootInode) || !in.Number(rootLength) ||
        rootLength > kMaxRootBytes || !in.Take(rootLength, at))
        return false;
    Stamp here;
    // Both the stored path text and the folder's current device and inode must match, so a cache
    // copied into another folder is refused.
    if (std::string(at, rootLength) != m_root || !RootIdentity(m_root, here) || here.device != rootDevice ||
        here.inode != rootInode) {
        m_loadProblem = "written for another folder";
        return false;
    }
    if (!in.Number(count) || count > kMaxEntries)
        return false;
    m_entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t nameLength = 0;
        Entry entry;
        // Empty names are rejected, matching Put, which never stores one.
        if (!in.Number(nameLength) || nameLength == 0 || nameLength > kMaxNameBytes ||
            !in.Take(nameLength, at))
            return false;
        std::string name(at, nameLength);
        if (!in.Number(entry.stamp.device) || !in.Number(entry.stamp.inode) || !in.Number(entry.stamp.size) ||
            !in.Number(entry.stamp.mtimeNs) || !in.Number(entry.stamp.ctimeNs) || !in.Number(entry.hash))
            return false;
        // A repeated name overwrites the earlier entry; loaded entries start with seen and
        // ownWrite false.
        m_entries[std::move(name)] = entry;
    }
    return in.AtEnd();
}

// Layout mirrors Parse: magic, u32 version, u64 root device, u64 root inode, u32 root length and
// bytes, u64 count, then per entry a u16 name length, the name, five u64 stamp fields and a u32
// hash, and finally SHA-256 of everything before it.
std::string HashCache::Serialize() const
{
    Stamp root;
    // The result is ignored: on failure zeros are written, and Parse later compares them with the
    // folder's real identity.
    RootIdentity(m_root, root);
    // Exact size for a single allocation; each entry adds 2 + name + 40 + 4, so a 10-byte name
    // adds 56 bytes.
    std::size_t size = sizeof kMagic + 4 + 8 + 8 + 4 + m_root.size() + 8 + kDigestBytes;
    for (const auto& [name, entry] : m_entries)
        size += 2 + name.size() + 5 * 8 + 4;
    std::string out;
    out.reserve(size);
    out.append(kMagic, sizeof kMagic);
    PutU32(out, kVersion);
    PutU64(out, root.device);
    PutU64(out, root.inode);
    PutU32(out, static_cast<std::uint32_t>(m_root.size()));
    out += m_root;
    // Entries follow unordered_map iteration order, which Parse does not depend on.
    PutU64(out, m_entries.size());
    for (const auto& [name, entry] : m_entries) {
        PutU16(out, static_cast<std::uint16_t>(name.size()));
        out += name;
        PutU64(out, entry.stamp.device);
        PutU64(out, entry.stamp.inode);
        PutU64(out, entry.stamp.size);
        PutU64(out, static_cast<std::uint64_t>(entry.stamp.mtimeNs));
        PutU64(out, static_cast<std::uint64_t>(entry.stamp.ctimeNs));
        PutU32(out, entry.hash);
    }
    // If Digest fails it appends nothing, and the file then fails its checksum on the next Load.
    out += Digest(out.data(), out.size());
    return out;
}

// Requires an exact stamp and does not mark the entry seen, so a lookup alone does not protect it
// from DropUnseen.
std::optional<std::uint32_t> HashCache::Find(const std::string& name, const Stamp& stamp) const
{
    const auto found = m_entries.find(name);
    if (found == m_entries.end() || !(found->second.stamp == stamp))
        return std::nullopt;
    return found->second.hash;
}

void HashCache::Store(const std::string& name, const Stamp& stamp, std::uint32_t hash)
{
    // ownWrite is false here, so RecheckRecent may read such a file again before saving.
    Put(name, stamp, hash, false);
}

void HashCache::Put(const std::string& name, const Stamp& stamp, std::uint32_t hash, bool ownWrite)
{
    // Names the file format cannot hold are dropped without a message.
    if (name.empty() || name.size() > kMaxNameBytes || m_root.size() > kMaxRootBytes)
        return;
    const auto found = m_entries.find(name);
    // An unchanged entry is only marked seen and keeps ownWrite if either write says so; m_changed
    // stays as it is, so an unchanged folder causes no save.
    if (found != m_entries.end() && found->second.stamp == stamp && found->second.hash == hash) {
        found->second.seen = true;
        found->second.ownWrite = found->second.ownWrite || ownWrite;
        return;
    }
    // A changed or new entry replaces the old one whole, including its ownWrite flag.
    m_entries[name] = Entry{stamp, hash, true, ownWrite};
    m_changed = true;
}

void HashCache::DropUnseen()
{
    const std::size_t before = m_entries.size();
    std::erase_if(m_entries, [](const auto& entry) { return !entry.second.seen; });
    // Marks a change only when something was actually removed.
    m_changed = m_changed || m_entries.size() != before;
}

void HashCache::Forget(const std::string& name)
{
    if (m_entries.erase(name) > 0)
        m_changed = true;
}

bool HashCache::HashOf(int fd, const std::string& name, std::uint32_t& hash)
{
    struct stat before
    {
    };
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    // The stamp is taken before reading so the cached entry can be compared with it and the result
    // checked against a second stamp after reading.
    const Stamp stamp = Stamp::Of(before);
    if (const auto known = m_entries.find(name); known != m_entries.end() && known->second.stamp == stamp) {
        known->second.seen = true;
        hash = known->second.hash;
        return true;
    }
    if (!StreamHasher::HashFile(fd, stamp.size, hash))
        return false;
    // Counts bytes actually read from disk; cache hits add nothing.
    m_hashedBytes += stamp.size;
    // Changed while it was read: the answer stands for this run only.
    struct stat after
    {
    };
    // If the stamps moved while hashing, the hash is still returned, but the entry is removed so
    // the next run reads the file again.
    if (::fstat(fd, &after) == 0 && Stamp::Of(after) == stamp)
        Store(name, stamp, hash);
    else
        Forget(name);
    return true;
}

void HashCache::Remember(const std::string& name, std::uint32_t hash, const struct stat* known)
{
    struct stat st
    {
    };
    // The caller's status is preferred; otherwise lstat, which does not follow a link at the final
    // name, looks the file up below the root, and a missing or non-regular file is forgotten.
    if (known && S_ISREG(known->st_mode))
        Put(name, Stamp::Of(*known), hash, true);
    else if (::lstat((m_root + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        Put(name, Stamp::Of(st), hash, true);
    else
        Forget(name);
}

namespace {

// Waits until a file written now would get a stamp later than `stamp`, or until `deadline`.
void WaitPastTick(std::int64_t stamp, std::int64_t deadline)
{
    // Without CLOCK_REALTIME_COARSE only the deadline ends the loop. Each round sleeps at most 1
    // ms, so with 3.5 ms left it sleeps 1 ms and checks again.
    for (;;) {
        timespec now{};
#ifdef CLOCK_REALTIME_COARSE
        // Local file systems stamp from this clock: once it is past the stamp, so is every later
        // write's, which usually takes a few milliseconds rather than the whole bound.
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (Nanoseconds(now) > stamp)
            return;
#endif
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t left = deadline - Nanoseconds(now);
        if (left <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(left, 1'000'000)));
    }
}

} // namespace

void HashCache::RecheckRecent()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = Nanoseconds(now);
    // An entry is racy when it was not this program's own write and its newer time lies within
    // kRacyNs of now.
    const auto racy = [nowNs](const Entry& entry) {
        return !entry.ownWrite && std::max(entry.stamp.mtimeNs, entry.stamp.ctimeNs) > nowNs - kRacyNs;
    };
    std::int64_t newest = 0;
    for (const auto& [name, entry] : m_entries) {
        if (racy(entry))
            newest = std::max(newest, std::max(entry.stamp.mtimeNs, entry.stamp.ctimeNs));
    }
    // No racy entry was found, so nothing needs waiting or rereading.
    if (newest == 0)
        return;
    // Past the tick of the newest stamp, any further write shows in the stamps.
    WaitPastTick(newest, nowNs + std::min(newest + kRacyNs - nowNs, kRacyNs));
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Copied because the iterator may be erased below.
        const Entry entry = it->second;
        if (!racy(entry)) {
            ++it;
            continue;
        }
        bool keep = false;
        UniqueFd fd(
            ::open((m_root + "/" + it->first).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st
        {
        };
        std::uint32_t hash = 0;
        // The entry is kept only if the file reopens as the same regular file with the same stamp,
        // hashes to the cached value, and its stamp is still unchanged after reading.
        if (fd.IsOpen() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
            Stamp::Of(st) == entry.stamp && StreamHasher::HashFile(fd.Get(), entry.stamp.size, hash)) {
            m_hashedBytes += entry.stamp.size;
            keep = hash == entry.hash && ::fstat(fd.Get(), &st) == 0 && Stamp::Of(st) == entry.stamp;
        }
        // erase returns the next iterator, so the loop neither skips nor revisits an entry.
        it = keep ? std::next(it) : m_entries.erase(it);
    }
}

platform::Status HashCache::Save()
{
    // An empty root means neither Load nor Reset has run.
    if (m_root.empty())
        return platform::Fail("hash cache: no install folder");
    if (!m_changed)
        return {};
    // The recheck runs before Serialize so entries it drops are not written.
    RecheckRecent();
    const auto state = platform::StateDirectory(m_root);
    if (!state)
        return state.Failure();
    RemoveStaleTemporaries();
    const std::string path = (state.Value() / kFileName).string();
    const std::string bytes = Serialize();
    TempFile temp;
    if (auto created = temp.Create(path); !created)
        return created;
    temp.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Not synced: a cache lost or torn by a power cut fails its checksum and costs one rehash.
    if (auto finished = temp.Finish(false); !finished) {
        temp.Discard();
        return finished;
    }
    if (auto committed = temp.CommitAs(path); !committed) {
        temp.Discard();
        return committed;
    }
    // m_changed is cleared only after the rename, so a failed save is tried again by the next
    // Save.
    m_changed = false;
    return {};
}

// Only our own: "." + the cache's name + ".part-" and six letters, a regular file, not touched for a
// while. Failures leave the file; it costs some disk space, never a wrong answer.
void HashCache::RemoveStaleTemporaries() const
{
    namespace fs = std::filesystem;
    const fs::path state = fs::path(m_root) / platform::kStateDirectoryName;
    const std::string prefix = std::string(".") + kFileName + ".part-";
    const auto now = std::chrono::system_clock::now();
    std::error_code ec;
    // The error_code overloads stop the loop on the first error, so a missing state folder just
    // removes nothing.
    for (fs::directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 is a starts-with test.
        if (name.rfind(prefix, 0) != 0 || !TempFile::IsTemporaryName(name))
            continue;
        struct stat st
        {
        };
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(Nanoseconds(st.st_mtim))));
        // Example: a temporary modified 90 s ago is removed and one modified 30 s ago is kept; a
        // failed unlink is ignored.
        if (now - modified >= kStaleTemporary)
            ::unlink(it->path().c_str());
    }
}

} // namespace autopatcher

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Result.h"

struct stat;

namespace autopatcher {

// The RakNet hashes of an install folder's files, remembered between runs in
// "<install>/.launcher/hashes.cache" so that a check of an unchanged folder reads no file. An
// entry answers only while the file's identity and change stamps are exactly those it was hashed
// with; a cache file that is damaged, cut short, written by another program or for another folder
// is ignored as a whole, which costs a rehash and never a wrong answer.
class HashCache
{
public:
    struct Stamp
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtimeNs = 0;
        std::int64_t ctimeNs = 0;

        bool operator==(const Stamp& other) const;
        static Stamp Of(const struct stat& st);
    };

    static constexpr const char* kFileName = "hashes.cache";
    // Files read (not written) by this run whose stamps are this recent when the cache is saved
    // are read again first: a write in the same clock tick as the stamp would not have changed it.
    static constexpr std::int64_t kRacyNs = 20'000'000;
    // Younger temporaries may belong to a save going on in another process.
    static constexpr std::chrono::seconds kStaleTemporary{60};

    // Forgets everything and reads the cache of the folder `root` (an absolute path without links).
    // A missing or unusable file leaves the cache empty; why an existing one was not used is kept
    // in LoadProblem().
    void Load(const std::string& root);
    // Starts empty for `root`: every file is hashed again and the cache written anew.
    void Reset(const std::string& root);
    const std::string& LoadProblem() const { return m_loadProblem; }

    // The hash of the open regular file `fd` named `name` below the root: remembered when its stamps
    // match, otherwise read and remembered. False on a read error.
    bool HashOf(int fd, const std::string& name, std::uint32_t& hash);
    // Records content this program wrote and verified as `name`, with the stamps it has now
    // (`known`: its status as just taken, else it is looked up).
    void Remember(const std::string& name, std::uint32_t hash, const struct stat* known = nullptr);
    void Forget(const std::string& name);

    std::optional<std::uint32_t> Find(const std::string& name, const Stamp& stamp) const;
    void Store(const std::string& name, const Stamp& stamp, std::uint32_t hash);
    // Forgets every entry that HashOf, Remember or Store did not touch since Load or Reset: for a
    // run that has looked at every file the server lists, those name files that are gone.
    void DropUnseen();

    // Writes the cache through a temporary file and a rename, never in place; nothing when no
    // entry changed since Load, Reset or the last Save. Load and Save remove a temporary file of
    // the cache that an interrupted save left, once it is kStaleTemporary old.
    platform::Status Save();

    // Bytes read for hashing since Load or Reset.
    std::uint64_t HashedBytes() const { return m_hashedBytes; }
    std::size_t Size() const { return m_entries.size(); }

private:
    struct Entry
    {
        Stamp stamp;
        std::uint32_t hash = 0;
        bool seen = false; // touched in this run; not stored
        // Content this program wrote and hashed as it went (Remember), not read back: a recent
        // stamp is not read again, which for a large file would cost as much as writing it.
        bool ownWrite = false; // not stored
    };
    void Put(const std::string& name, const Stamp& stamp, std::uint32_t hash, bool ownWrite);
    std::string Serialize() const;
    bool Parse(const std::string& bytes);
    void RecheckRecent();
    void RemoveStaleTemporaries() const;

    std::string m_root;
    std::unordered_map<std::string, Entry> m_entries;
    std::string m_loadProblem;
    std::uint64_t m_hashedBytes = 0;
    bool m_changed = false;
};

} // namespace autopatcher

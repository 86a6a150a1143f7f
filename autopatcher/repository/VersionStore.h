#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autopatcher/repository/PayloadSource.h"
#include "platform/Result.h"

namespace autopatcher {

// One file of a change list as a client sees it.
struct ListedFile
{
    std::string name; // relative, '/'-separated
    std::uint32_t hash = 0;
    std::uint64_t size = 0;
};

// Receives one change list from a store, entry by entry, so a list of a million names is never
// copied whole: Begin once, then every deleted name, then every new or changed file.
class ChangeVisitor
{
public:
    virtual ~ChangeVisitor() = default;
    // serverDate: what the client is to keep as its last-update date. Returning false refuses
    // the list; the store then calls nothing more.
    virtual bool Begin(double serverDate, std::size_t changed, std::size_t deleted) = 0;
    virtual void Deleted(const std::string& name) = 0;
    virtual void Changed(const ListedFile& file) = 0;
};

// One file a client asks for: the name as the server listed it, and the hash and size of the
// client's copy when it has one.
struct FileQuery
{
    std::string name;
    std::optional<std::uint32_t> clientHash;
    std::uint64_t clientSize = 0;
};

// What the server sends for one requested file.
struct FileOffer
{
    enum class Kind
    {
        Unknown,  // not in the newest version: nothing is sent
        UpToDate, // the client's copy is the newest: nothing is sent
        Whole,    // the newest content
        Patch,    // [4-byte hash of the newest content][BSDIFF40 patch from the client's copy]
    };
    Kind kind = Kind::Unknown;
    std::uint64_t length = 0; // payload bytes
    std::string content;      // opaque to the server: handed back to Read
};

// What the server asks of the place its published versions live, the bytes of the payloads it
// offers included (PayloadSource). Calls may block (a database round trip), so the server makes
// them on worker threads, never on a thread serving sockets, and several at once:
// implementations are thread-safe. Several servers may share one store; every call sees the
// newest publication complete at the time it starts.
class VersionStore : public PayloadSource
{
public:
    virtual ~VersionStore() = default;

    // The change list for a client whose last-update date is `date` (0: it has nothing). Fails
    // for an unknown application, with a reason a client may be shown.
    virtual platform::Status ChangesSince(const std::string& app, double date, ChangeVisitor& visitor) = 0;
    // The date that goes with an answer to a patch request.
    virtual platform::Result<double> ServerDate(const std::string& app) = 0;
    // Calls come in a burst per request (as many as the client asks for).
    virtual platform::Result<FileOffer> Offer(const std::string& app, const FileQuery& file) = 0;
    // One offer per query, in order: a whole request at once, so a store can look its version up
    // once rather than per file (a request may name 100,000 files).
    virtual platform::Result<std::vector<FileOffer>> OfferAll(const std::string& app,
                                                              const std::vector<FileQuery>& files)
    {
        std::vector<FileOffer> offers;
        offers.reserve(files.size());
        for (const FileQuery& file : files) {
            auto offered = Offer(app, file);
            if (!offered)
                return offered.Failure();
            offers.push_back(std::move(offered).Value());
        }
        return offers;
    }
};

} // namespace autopatcher

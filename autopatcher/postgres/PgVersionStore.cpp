/*
 * Serves an application's newest publication from the database to the server side. Lease hands out
 * connections from a small pool, and Current keeps one cached Snapshot per application: each
 * name's newest row, plus the newest date of any row. The snapshot is replaced only when the
 * application's id or counter moves. ChangesSince and ServerDate always recheck the counter, while
 * Offer reuses a check made within the last second. Offer answers up to date, whole file or patch,
 * and hands back a text handle that Read later decodes to fetch bytes from a file or a column.
 * Open must run first so m_variant matches the schema.
 */
#include "autopatcher/postgres/PgVersionStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "autopatcher/support/UniqueFd.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

namespace {

// Offers of one patch request follow its ServerDate call at once; they reuse the snapshot that
// call checked, so one request is answered from one publication.
constexpr auto kOfferReuse = std::chrono::seconds(1);
// Idle connections kept for the next calls.
constexpr std::size_t kMaxIdle = 8;

// Handles the server hands back to Read: "C <fileID>" a content in the database, "P <fileID>
// <hash>" a patch payload (the newest content's hash in hex, then that row's patch), "F <path>"
// a content on disk (the path variant).
std::string ContentHandle(std::int32_t fileId)
{
    return "C " + std::to_string(fileId);
}

std::string PatchHandle(std::int32_t fileId, std::uint32_t hash)
{
    char hex[9];
    // The hash is written as eight zero-padded hex digits, so PatchHandle(12, 0x1a) gives "P 12
    // 0000001a"; Read parses it back with stoul base 16.
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return "P " + std::to_string(fileId) + " " + hex;
}

} // namespace

// A pooled connection, given back when the call ends unless it broke.
class PgVersionStore::Lease
{
public:
    explicit Lease(PgVersionStore& store) : m_store(store) {}
    ~Lease()
    {
        // A connection that was never opened or has broken is not returned to the pool.
        if (m_connection.IsOpen() && !m_connection.IsBroken())
            m_store.Release(std::move(m_connection));
    }
    platform::Status Take()
    {
        auto c = m_store.Acquire();
        if (!c)
            return c.Failure();
        m_connection = std::move(c).Value();
        return {};
    }
    PgConnection& operator*() { return m_connection; }

private:
    PgVersionStore& m_store;
    PgConnection m_connection;
};

const PgVersionStore::Row* PgVersionStore::Snapshot::Find(const std::string& name) const
{
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const Row& r, const std::string& n) { return r.name < n; });
    return it != rows.end() && it->name == name ? &*it : nullptr;
}

platform::Result<PgConnection> PgVersionStore::Acquire()
{
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        // The most recently returned connection is reused first. The lock is released before a new
        // connection opens, so a slow connect does not hold up other callers.
        if (!m_idle.empty()) {
            PgConnection c = std::move(m_idle.back());
            m_idle.pop_back();
            return c;
        }
    }
    return PgConnection::Open(m_conninfo);
}

void PgVersionStore::Release(PgConnection connection)
{
    std::lock_guard<std::mutex> lock(m_poolMutex);
    // Past kMaxIdle, the connection is dropped along with this parameter.
    if (m_idle.size() < kMaxIdle)
        m_idle.push_back(std::move(connection));
}

platform::Status PgVersionStore::Open()
{
    Lease db(*this);
    if (auto taken = db.Take(); !taken)
        return taken;
    auto variant = PgSchema::Detect(*db);
    if (!variant)
        return variant.Failure();
    m_variant = variant.Value();
    return {};
}

platform::Result<std::shared_ptr<PgVersionStore::Snapshot>>
PgVersionStore::LoadRows(PgConnection& db, std::int32_t appId, std::int32_t changeSet)
{
    // The window max runs before DISTINCT ON, so newestDate is the newest date of any row of the
    // application, not just the rows kept.
    const std::string path = m_variant == PgVariant::Path ? "pathtocontent" : "NULL::text";
    // One statement, so the rows and the newest date come from one view of the database.
    auto rows =
        db.Query("SELECT DISTINCT ON (filename) filename, fileid, createfile, contenthash, filelength, "
                 "modificationdate, " +
                     path +
                     ", max(modificationdate) OVER () FROM fileversionhistory WHERE applicationid = "
                     "$1::int4 ORDER BY filename, fileid DESC",
                 {PgParam::Int32(appId)});
    if (!rows)
        return rows.Failure();
    const PgResult& r = rows.Value();
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->appId = appId;
    snapshot->changeSet = changeSet;
    snapshot->rows.reserve(static_cast<std::size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) {
        Row row;
        row.name = std::string(r.Bytes(i, 0));
        row.fileId = r.Int32(i, 1);
        // A row counts as a file only if createfile is set and both hash and length are present;
        // every other newest row is listed as deleted.
        row.file = r.Bool(i, 2) && !r.IsNull(i, 3) && !r.IsNull(i, 4);
        if (row.file) {
            const std::string_view hash = r.Bytes(i, 3);
            row.hash = HashFromWire(ByteView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()))
                           .value_or(0);
            row.size = static_cast<std::uint32_t>(r.Int32(i, 4));
        }
        // A NULL date reads as 0.
        row.date = r.IsNull(i, 5) ? 0 : r.Double(i, 5);
        if (!r.IsNull(i, 6))
            row.path = std::string(r.Bytes(i, 6));
        if (!r.IsNull(i, 7))
            snapshot->newestDate = r.Double(i, 7);
        snapshot->rows.push_back(std::move(row));
    }
    // ORDER BY filename follows the database collation, so the rows are sorted again into byte
    // order, which Find's lower_bound needs.
    std::sort(snapshot->rows.begin(), snapshot->rows.end(),
              [](const Row& a, const Row& b) { return a.name < b.name; });
    return snapshot;
}

platform::Result<std::shared_ptr<const PgVersionStore::Snapshot>>
PgVersionStore::Current(const std::string& app, bool recheck)
{
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const Snapshot> known;
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        auto it = m_snapshots.find(app);
        if (it != m_snapshots.end()) {
            known = it->second;
            // Reuse needs no recheck and a check within kOfferReuse. m_checked is set together
            // with m_snapshots, so an entry exists whenever a snapshot does.
            if (!recheck && now - m_checked[app] < kOfferReuse)
                return known;
        }
    }
    Lease db(*this);
    if (auto taken = db.Take(); !taken)
        return taken.Failure();
    auto counter =
        (*db).Query("SELECT applicationid, changesetid FROM applications WHERE applicationname = $1::text",
                    {PgParam::Text(app)});
    if (!counter)
        return counter.Failure();
    if (counter.Value().Rows() != 1)
        return platform::Fail("unknown application: " + app);
    const std::int32_t appId = counter.Value().Int32(0, 0), changeSet = counter.Value().Int32(0, 1);
    // A snapshot is loaded when none is cached, when the name now has another id, or when the
    // counter moved. Otherwise the cached rows stand and only the check time is renewed.
    if (!known || known->appId != appId || known->changeSet != changeSet) {
        auto loaded = LoadRows(*db, appId, changeSet);
        if (!loaded)
            return loaded.Failure();
        known = std::move(loaded).Value();
    }
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    // Two callers may load at once; the later store wins, and any snapshot still held by a caller
    // stays alive through its shared_ptr.
    m_snapshots[app] = known;
    m_checked[app] = now;
    return known;
}

platform::Status PgVersionStore::ChangesSince(const std::string& app, double date, ChangeVisitor& visitor)
{
    auto current = Current(app, true);
    if (!current)
        return current.Failure();
    const Snapshot& s = *current.Value();
    // A name is listed when its newest row is newer than the client's date (every name for 0).
    auto listed = [&](const Row& r) { return date == 0 || r.date > date; };
    std::size_t changed = 0, deleted = 0;
    // The totals are counted first because Begin receives them before any name. Begin returning
    // false stops the listing.
    for (const Row& r : s.rows)
        if (listed(r))
            ++(r.file ? changed : deleted);
    // The newest publication's own date: a client that keeps it is shown every later publication,
    // even one that began before this answer and committed after it, whatever the clocks say.
    if (!visitor.Begin(s.newestDate, changed, deleted))
        return {};
    // All deletions are listed before any changed file.
    for (const Row& r : s.rows)
        if (listed(r) && !r.file)
            visitor.Deleted(r.name);
    for (const Row& r : s.rows)
        if (listed(r) && r.file)
            visitor.Changed(ListedFile{r.name, r.hash, r.size});
    return {};
}

platform::Result<double> PgVersionStore::ServerDate(const std::string& app)
{
    auto current = Current(app, true);
    if (!current)
        return current.Failure();
    return current.Value()->newestDate;
}

platform::Result<FileOffer> PgVersionStore::Offer(const std::string& app, const FileQuery& file)
{
    auto current = Current(app, false);
    if (!current)
        return current.Failure();
    const Snapshot& s = *current.Value();
    FileOffer offer;
    const Row* row = s.Find(file.name);
    // A deleted name is not offered (RakNet would send an empty file).
    if (!row || !row->file)
        return offer;
    // Up to date needs both the hash and the size to match.
    if (file.clientHash && *file.clientHash == row->hash && file.clientSize == row->size) {
        offer.kind = FileOffer::Kind::UpToDate;
        return offer;
    }
    offer.kind = FileOffer::Kind::Whole;
    offer.length = row->size;
    offer.content = m_variant == PgVariant::Path ? "F " + row->path : ContentHandle(row->fileId);
    // A client that sent no hash always gets the whole file.
    if (!file.clientHash)
        return offer;
    Lease db(*this);
    if (auto taken = db.Take(); !taken)
        return taken.Failure();
    // A patch is taken only while the snapshot's row is still the newest of the name: a later
    // publication rewrites the patches towards its own version.
    const Bytes clientHash = HashToWire(*file.clientHash);
    // The query looks for the newest row holding the client's content (same hash and length) with
    // a patch of algorithm 0. It returns nothing if the name has a row newer than the snapshot's
    // row.
    auto patch = (*db).Query(
        "SELECT fileid, length(patch) FROM fileversionhistory WHERE applicationid = $1::int4 AND filename = "
        "$2::text AND contenthash = $3::bytea AND filelength = $4::int4 AND createfile AND patch IS NOT NULL "
        "AND "
        "patchalgorithm = 0 AND NOT EXISTS (SELECT 1 FROM fileversionhistory n WHERE n.applicationid = "
        "$1::int4 "
        "AND n.filename = $2::text AND n.fileid > $5::int4) ORDER BY fileid DESC LIMIT 1",
        {PgParam::Int32(s.appId), PgParam::Text(file.name),
         PgParam::Text(std::string(clientHash.begin(), clientHash.end())),
         PgParam::Int32(static_cast<std::int32_t>(file.clientSize)), PgParam::Int32(row->fileId)});
    if (!patch)
        return patch.Failure();
    if (patch.Value().Rows() == 1) {
        offer.kind = FileOffer::Kind::Patch;
        // The payload length is the hash prefix plus the patch's bytes.
        offer.length = kHashBytes + static_cast<std::uint64_t>(patch.Value().Int32(0, 1));
        offer.content = PatchHandle(patch.Value().Int32(0, 0), row->hash);
    }
    return offer;
}

platform::Status PgVersionStore::Read(const std::string& content, std::uint64_t offset,
                                      std::span<std::uint8_t> into)
{
    // An empty request returns before any file or connection is touched.
    if (into.empty())
        return {};
    if (content.rfind("F ", 0) == 0) {
        const std::string path = content.substr(2);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.IsOpen())
            return UniqueFd::Errno("cannot read " + path);
        std::size_t got = 0;
        if (::lseek(fd.Get(), static_cast<off_t>(offset), SEEK_SET) < 0 ||
            !UniqueFd::ReadFull(fd.Get(), into.data(), into.size(), got))
            return UniqueFd::Errno("cannot read " + path);
        // A file shorter than offset plus the request fails rather than leaving part of into
        // unfilled.
        if (got != into.size())
            return platform::Fail("cannot read " + path + ": shorter than its row says");
        return {};
    }
    std::istringstream fields(content);
    char kind = 0;
    std::int32_t fileId = 0;
    std::string hashHex;
    fields >> kind >> fileId;
    std::uint64_t from = offset;
    std::span<std::uint8_t> rest = into;
    std::string column = "content";
    if (kind == 'P') {
        fields >> hashHex;
        column = "patch";
        // The payload opens with the newest content's hash; the patch follows it.
        const Bytes hash = HashToWire(static_cast<std::uint32_t>(std::stoul(hashHex, nullptr, 16)));
        // The first kHashBytes payload bytes come from the hash, and the rest from the patch.
        // Offset kHashBytes + 10 skips this loop and reads the patch from substring position 11.
        while (from < kHashBytes && !rest.empty()) {
            rest[0] = hash[from++];
            rest = rest.subspan(1);
        }
        // When the request ends inside the hash, from wraps here, but rest is empty and the
        // function returns before using it.
        from -= kHashBytes;
    } else if (kind != 'C') {
        return platform::Fail("not a content of this store: " + content);
    }
    if (rest.empty())
        return {};
    Lease db(*this);
    if (auto taken = db.Take(); !taken)
        return taken;
    auto piece = (*db).Query("SELECT substring(" + column +
                                 " FROM $2::int4 FOR $3::int4) FROM fileversionhistory "
                                 "WHERE fileid = $1::int4",
                             {PgParam::Int32(fileId), PgParam::Int32(static_cast<std::int32_t>(from + 1)),
                              PgParam::Int32(static_cast<std::int32_t>(rest.size()))});
    if (!piece)
        return piece.Failure();
    // A piece shorter than asked, from a short column or a missing row, fails instead of returning
    // partial bytes.
    if (piece.Value().Rows() != 1 || piece.Value().IsNull(0, 0) ||
        piece.Value().Bytes(0, 0).size() != rest.size())
        return platform::Fail("row " + std::to_string(fileId) + " holds less than its length says");
    std::memcpy(rest.data(), piece.Value().Bytes(0, 0).data(), rest.size());
    return {};
}

} // namespace autopatcher

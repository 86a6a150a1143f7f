#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgSchema.h"
#include "autopatcher/repository/VersionStore.h"

namespace autopatcher {

// The versions RakNet's PostgreSQL tables hold, in either of RakNet's variants (detected from the
// columns). Several servers may share the database: each request first asks it for the
// application's change-set counter, which every publication (RakNet's or ours) raises in its own
// transaction, and rereads the current rows when it moved, so a publication through any server
// or publisher is served by all from their next request on. Contents and patches are read in
// pieces with substring(), never whole. Connections come from a small pool, one per thread
// calling at once.
class PgVersionStore : public VersionStore
{
public:
    explicit PgVersionStore(std::string conninfo) : m_conninfo(std::move(conninfo)) {}

    // Connects once and checks the tables, so a wrong connection string fails at start.
    platform::Status Open();

    platform::Status ChangesSince(const std::string& app, double date, ChangeVisitor& visitor) override;
    platform::Result<double> ServerDate(const std::string& app) override;
    platform::Result<FileOffer> Offer(const std::string& app, const FileQuery& file) override;
    platform::Status Read(const std::string& content, std::uint64_t offset,
                          std::span<std::uint8_t> into) override;

private:
    // One name's newest row.
    struct Row
    {
        std::string name;
        std::int32_t fileId = 0;
        bool file = false; // false: a deletion
        std::uint32_t hash = 0;
        std::uint64_t size = 0;
        double date = 0;
        std::string path; // the path variant's content
    };
    // An application's current rows as of one value of its change-set counter.
    struct Snapshot
    {
        std::int32_t appId = 0;
        std::int32_t changeSet = 0;
        double newestDate = 0;
        std::vector<Row> rows; // by name, byte order
        const Row* Find(const std::string& name) const;
    };
    class Lease;

    platform::Result<std::shared_ptr<const Snapshot>> Current(const std::string& app, bool recheck);
    platform::Result<std::shared_ptr<Snapshot>> LoadRows(PgConnection& db, std::int32_t appId,
                                                         std::int32_t changeSet);
    platform::Result<PgConnection> Acquire();
    void Release(PgConnection connection);

    std::string m_conninfo;
    PgVariant m_variant = PgVariant::Content;
    std::mutex m_poolMutex; // guards m_idle
    std::vector<PgConnection> m_idle;
    std::mutex m_snapshotMutex; // guards m_snapshots and m_checked
    std::map<std::string, std::shared_ptr<const Snapshot>> m_snapshots;
    std::map<std::string, std::chrono::steady_clock::time_point> m_checked; // when the counter was last asked
};

} // namespace autopatcher

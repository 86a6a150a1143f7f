#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgSchema.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/repository/TreeScan.h"
#include "platform/Result.h"

namespace autopatcher {

// Publishes a directory into RakNet's tables, as RakNet's own publisher leaves them, so its
// servers and ours serve the result: one transaction that takes the application's row (two
// publishers of one application run one after the other), adds a deletion row per removed name
// and a row per new or changed file, and gives every older version of each changed name a patch
// to the new one. Until the commit every server keeps serving the previous version; a crash
// or a failure rolls everything back.
class PgPublisher
{
public:
    // One bytea value holds at most 1 GB; larger files are refused before anything is written.
    static constexpr std::uint64_t kMaxContentBytes = 1000000000;

    explicit PgPublisher(PgConnection& db) : m_db(db) {}

    platform::Result<PublishResult> Publish(const std::string& app, const std::string& dir);
    // Files hashed already (a version of a file repository); `date` replaces the database's
    // clock as the publication's date.
    platform::Result<PublishResult>
    PublishFiles(const std::string& app, const std::vector<ScannedFile>& files, std::optional<double> date);

private:
    struct Application
    {
        std::int32_t id = 0;
        std::int32_t changeSet = 0; // this publication's number
    };
    struct OldRow
    {
        std::int32_t fileId = 0;
        FileRecord record; // name, RakNet hash and size
        std::string pathToContent;
    };
    // A patch to make from one old content of a changed name, for every row holding that content.
    struct PatchJob
    {
        const ScannedFile* now = nullptr;
        std::string oldPath, patchPath;
        std::uint64_t oldSize = 0;
        std::vector<std::int32_t> rows;
        bool made = false; // a patch was made and is worth sending
    };

    platform::Result<PublishResult> Transaction(const std::string& app, const std::vector<ScannedFile>& files,
                                                std::optional<double> date);
    platform::Result<Application> LockApplication(const std::string& app);
    platform::Result<std::vector<FileRecord>> CurrentFiles(std::int32_t appId);
    platform::Result<std::size_t> RefreshPatches(std::int32_t appId,
                                                 const std::vector<const ScannedFile*>& changed,
                                                 const std::string& workDir);
    platform::Status PlanPatches(std::int32_t appId, const ScannedFile& now, const std::string& workDir,
                                 std::vector<PatchJob>& jobs);
    static platform::Status MakePatches(std::vector<PatchJob>& jobs);
    platform::Result<std::size_t> StorePatches(const std::vector<PatchJob>& jobs);
    platform::Status InsertRows(const Application& app, const std::vector<std::string>& deleted,
                                const std::vector<const ScannedFile*>& changed, std::optional<double> date);
    platform::Status ExportContent(const OldRow& row, const std::string& path);

    PgConnection& m_db;
    PgVariant m_variant = PgVariant::Content;
    std::string m_user;
};

} // namespace autopatcher

/*
 * Copies every application version from a file repository into a PostgreSQL database, publishing
 * each version's files through PgPublisher. The schema is created when Detect fails, and a
 * database of the other variant is refused. All applications are checked for absence before any is
 * written; then versions are published in the index's order, each with its recorded date, and
 * logged one by one.
 */
#include "autopatcher/postgres/PgMigration.h"

#include "autopatcher/postgres/PgPublisher.h"
#include "autopatcher/postgres/PgSchema.h"
#include "autopatcher/repository/Repository.h"

namespace autopatcher {

platform::Status PgMigration::Run(const std::string& repo, PgConnection& db,
                                  const std::function<void(const std::string&)>& log)
{
    Repository repository;
    if (auto opened = repository.Open(repo, false); !opened)
        return opened;
    auto apps = repository.Applications();
    if (!apps)
        return apps.Failure();
    if (auto variant = PgSchema::Detect(db); !variant) {
        if (auto created = PgSchema::Create(db); !created)
            return created;
    } else if (variant.Value() != PgVariant::Content) {
        return platform::Fail(
            "the database keeps paths to contents (RakNet's second variant); migrate into a "
            "database made by autopatch init --postgres");
    }
    for (const std::string& app : apps.Value()) {
        auto present =
            db.Query("SELECT 1 FROM applications WHERE applicationname = $1::text", {PgParam::Text(app)});
        if (!present)
            return present.Failure();
        if (present.Value().Rows() != 0)
            return platform::Fail("the database holds the application " + app +
                                  " already; nothing was migrated");
    }
    for (const std::string& app : apps.Value()) {
        auto index = repository.LoadApplication(app);
        if (!index)
            return index.Failure();
        for (const VersionRecord& version : index.Value().Versions()) {
            std::vector<ScannedFile> files;
            for (const FileRecord& f : version.files)
                files.push_back(ScannedFile{f, repository.ObjectPath(app, f.object)});
            // A publisher is made for each version, over the same connection.
            PgPublisher publisher(db);
            auto published = publisher.PublishFiles(app, files, version.date);
            if (!published)
                return platform::Fail(app + " version " + std::to_string(version.number) + ": " +
                                      published.Message());
            log(app + ": version " + std::to_string(version.number) + " migrated (" +
                std::to_string(files.size()) + " files, " + std::to_string(published.Value().patches) +
                " patches)");
        }
    }
    return {};
}

} // namespace autopatcher

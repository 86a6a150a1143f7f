#include "autopatcher/postgres/PgSchema.h"

#include <string>

namespace autopatcher {

namespace {

// RakNet's own statements, so its servers and ours read and write the same tables, plus two
// things its readers never see. Contents are stored uncompressed out of line: a chunk read with
// substring() then fetches only that chunk, where a compressed value would be inflated from its
// start for every chunk. And an index on what every lookup filters by (application, name), which
// RakNet's tables lack: without it each lookup reads the whole table.
constexpr const char* kCreateTables =
    "CREATE TABLE Applications ("
    "applicationID serial PRIMARY KEY UNIQUE,"
    "applicationName text NOT NULL UNIQUE,"
    "changeSetID integer NOT NULL DEFAULT 0,"
    "userName text NOT NULL"
    ");"
    "CREATE TABLE FileVersionHistory ("
    "fileID serial PRIMARY KEY UNIQUE,"
    "applicationID integer REFERENCES Applications ON DELETE CASCADE,"
    "filename text NOT NULL,"
    "fileLength integer,"
    "content bytea,"
    "contentHash bytea,"
    "patch bytea,"
    "patchAlgorithm integer,"
    "createFile boolean NOT NULL,"
    "modificationDate double precision DEFAULT (EXTRACT(EPOCH FROM now())),"
    "lastSentDate double precision,"
    "timesSent integer NOT NULL DEFAULT 0,"
    "changeSetID integer NOT NULL,"
    "userName text NOT NULL,"
    "CONSTRAINT file_has_data CHECK ( createFile=FALSE OR ((content IS NOT NULL) AND (contentHash IS NOT "
    "NULL) "
    "AND (fileLength IS NOT NULL) ) )"
    ");"
    "CREATE VIEW AutoPatcherView AS SELECT "
    "FileVersionHistory.applicationid,"
    "Applications.applicationName,"
    "FileVersionHistory.fileID,"
    "FileVersionHistory.fileName,"
    "FileVersionHistory.createFile,"
    "FileVersionHistory.fileLength,"
    "FileVersionHistory.changeSetID,"
    "FileVersionHistory.lastSentDate,"
    "FileVersionHistory.modificationDate,"
    "FileVersionHistory.timesSent "
    "FROM (FileVersionHistory JOIN Applications ON "
    "( FileVersionHistory.applicationID = Applications.applicationID )) "
    "ORDER BY Applications.applicationID ASC, FileVersionHistory.fileID ASC;"
    "ALTER TABLE FileVersionHistory ALTER COLUMN content SET STORAGE EXTERNAL;"
    "CREATE INDEX fileversionhistory_name ON FileVersionHistory (applicationID, filename, fileID);";

} // namespace

platform::Status PgSchema::CheckEncoding(PgConnection& db)
{
    auto encoding = db.Query("SELECT pg_encoding_to_char(encoding)::text FROM pg_database WHERE datname = "
                             "current_database()");
    if (!encoding)
        return encoding.Failure();
    const std::string name =
        encoding.Value().Rows() == 1 ? std::string(encoding.Value().Bytes(0, 0)) : std::string("unknown");
    if (name != "SQL_ASCII")
        return platform::Fail("the database's encoding is " + name +
                              "; file names with GBK bytes need SQL_ASCII, which stores every byte as it is: "
                              "create it with createdb -E SQL_ASCII -T template0 --locale=C NAME");
    return {};
}

platform::Status PgSchema::Create(PgConnection& db)
{
    if (auto encoding = CheckEncoding(db); !encoding)
        return encoding;
    if (auto exists = Detect(db); exists)
        return platform::Fail("the database has autopatcher tables already");
    if (auto created = db.ExecuteScript(std::string("BEGIN;") + kCreateTables + "COMMIT;"); !created) {
        (void)db.ExecuteScript("ROLLBACK");
        return created;
    }
    return {};
}

platform::Result<PgVariant> PgSchema::Detect(PgConnection& db)
{
    auto columns = db.Query("SELECT attname::text FROM pg_attribute WHERE attrelid = "
                            "to_regclass('fileversionhistory') AND attname IN ('content', 'pathtocontent') "
                            "AND NOT attisdropped");
    if (!columns)
        return columns.Failure();
    const PgResult& rows = columns.Value();
    if (rows.Rows() != 1)
        return platform::Fail(
            rows.Rows() == 0 ? "the database has no autopatcher tables: run autopatch init --postgres first"
                             : "the file table has both a content and a pathToContent column");
    return rows.Bytes(0, 0) == "content" ? PgVariant::Content : PgVariant::Path;
}

} // namespace autopatcher

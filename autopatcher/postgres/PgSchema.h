#pragma once

#include "autopatcher/postgres/PgConnection.h"
#include "platform/Result.h"

namespace autopatcher {

// The two layouts of RakNet's file table: contents in the database (`content bytea`), or a path
// to each content on the publisher's disk (`pathToContent text`).
enum class PgVariant
{
    Content,
    Path,
};

// RakNet's autopatcher tables: Applications, FileVersionHistory, the view AutoPatcherView.
class PgSchema
{
public:
    // Creates the tables of the content variant in one transaction; fails, changing nothing, when
    // they exist already or the database cannot hold GBK names.
    static platform::Status Create(PgConnection& db);
    // Which variant the database holds, from the file table's columns.
    static platform::Result<PgVariant> Detect(PgConnection& db);
    // Names are raw bytes (GBK on the players' disks): only SQL_ASCII stores every byte as it is.
    static platform::Status CheckEncoding(PgConnection& db);
};

} // namespace autopatcher

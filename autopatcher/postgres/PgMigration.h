#pragma once

#include <functional>
#include <string>

#include "autopatcher/postgres/PgConnection.h"
#include "platform/Result.h"

namespace autopatcher {

// Moves a file repository into RakNet's PostgreSQL tables, so its operator switches servers
// without republishing: every application, version by version, each version one publication
// dated as the repository dated it (clients keep the dates they were given).
class PgMigration
{
public:
    // Creates the tables when the database has none; refuses an application the database
    // already holds.
    static platform::Status Run(const std::string& repo, PgConnection& db,
                                const std::function<void(const std::string&)>& log);
};

} // namespace autopatcher

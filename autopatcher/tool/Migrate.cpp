/*
 * Opens the PostgreSQL database and runs the migration from the file repository into it, printing
 * each progress line as it arrives. A failed connection or migration prints its message and exits
 * with 1.
 */
#include <cstdio>
#include <string>

#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgMigration.h"
#include "autopatcher/tool/Commands.h"

int RunCommand(const autopatcher::CommandLine::Migrate& migrate)
{
    auto db = autopatcher::PgConnection::Open(migrate.postgres);
    if (!db) {
        std::fprintf(stderr, "autopatch migrate: %s\n", db.Message().c_str());
        return 1;
    }
    const platform::Status migrated =
        autopatcher::PgMigration::Run(migrate.from, db.Value(), [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            // Flushes after each line so progress shows even when output is piped.
            std::fflush(stdout);
        });
    if (!migrated) {
        std::fprintf(stderr, "autopatch migrate: %s\n", migrated.Message().c_str());
        return 1;
    }
    return 0;
}

/*
 * Connects to the PostgreSQL database named by the connection string and creates the autopatcher
 * schema there; a connection or creation failure goes to standard error with exit code 1.
 */
#include <cstdio>

#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgSchema.h"
#include "autopatcher/tool/Commands.h"

int RunCommand(const autopatcher::CommandLine::Init& init)
{
    auto db = autopatcher::PgConnection::Open(init.postgres);
    const platform::Status created = db ? autopatcher::PgSchema::Create(db.Value()) : db.Failure();
    if (!created) {
        std::fprintf(stderr, "autopatch init: %s\n", created.Message().c_str());
        return 1;
    }
    std::puts("created the autopatcher tables (applications, fileversionhistory, autopatcherview)");
    return 0;
}

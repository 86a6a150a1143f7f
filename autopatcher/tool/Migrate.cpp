#include <cstdio>
#include <string>

#include "Commands.h"
#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgMigration.h"

int RunMigrate(int argc, char** argv)
{
    std::string from, postgres;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--from" || arg == "--postgres") && i + 1 < argc) {
            (arg == "--from" ? from : postgres) = argv[++i];
        } else {
            std::fprintf(stderr, "autopatch migrate: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (from.empty() || postgres.empty()) {
        std::fputs("usage: autopatch migrate --from REPO --postgres CONNINFO\n", stderr);
        return 2;
    }
    auto db = autopatcher::PgConnection::Open(postgres);
    if (!db) {
        std::fprintf(stderr, "autopatch migrate: %s\n", db.Message().c_str());
        return 1;
    }
    const platform::Status migrated =
        autopatcher::PgMigration::Run(from, db.Value(), [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    if (!migrated) {
        std::fprintf(stderr, "autopatch migrate: %s\n", migrated.Message().c_str());
        return 1;
    }
    return 0;
}

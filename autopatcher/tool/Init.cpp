#include <cstdio>
#include <string>

#include "Commands.h"
#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgSchema.h"

int RunInit(int argc, char** argv)
{
    std::string postgres;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--postgres" && i + 1 < argc) {
            postgres = argv[++i];
        } else {
            std::fprintf(stderr, "autopatch init: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (postgres.empty()) {
        std::fputs("usage: autopatch init --postgres CONNINFO\n", stderr);
        return 2;
    }
    auto db = autopatcher::PgConnection::Open(postgres);
    const platform::Status created = db ? autopatcher::PgSchema::Create(db.Value()) : db.Failure();
    if (!created) {
        std::fprintf(stderr, "autopatch init: %s\n", created.Message().c_str());
        return 1;
    }
    std::puts("created the autopatcher tables (applications, fileversionhistory, autopatcherview)");
    return 0;
}

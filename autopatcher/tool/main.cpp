#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "platform/Memory.h"

namespace {

void PrintUsage()
{
    std::fputs("usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n"
               "       autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
               "       autopatch init --postgres CONNINFO\n"
               "       autopatch migrate --from REPO --postgres CONNINFO\n"
               "       autopatch fetch ...\n",
               stderr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage();
        return 2;
    }
    platform::KeepLargeBlocksForReuse();
    // Subcommands get their own arguments, with the subcommand name in argv[0].
    const char* command = argv[1];
    if (std::strcmp(command, "publish") == 0)
        return RunPublish(argc - 1, argv + 1);
    if (std::strcmp(command, "serve") == 0)
        return RunServe(argc - 1, argv + 1);
    if (std::strcmp(command, "fetch") == 0)
        return RunFetch(argc - 1, argv + 1);
    if (std::strcmp(command, "init") == 0)
        return RunInit(argc - 1, argv + 1);
    if (std::strcmp(command, "migrate") == 0)
        return RunMigrate(argc - 1, argv + 1);
    std::fprintf(stderr, "autopatch: unknown command \"%s\"\n", command);
    PrintUsage();
    return 2;
}

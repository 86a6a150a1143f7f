#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "autopatcher/Repository.h"

int RunPublish(int argc, char** argv)
{
    std::string repo, app, dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--repo" || arg == "--app") && i + 1 < argc) {
            (arg == "--repo" ? repo : app) = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            std::fprintf(stderr, "autopatch publish: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (repo.empty() || app.empty() || dir.empty()) {
        std::fputs("usage: autopatch publish --repo REPO --app NAME DIR\n", stderr);
        return 2;
    }
    autopatcher::Repository repository;
    const platform::Status opened = repository.Open(repo, true);
    const platform::Result<autopatcher::PublishResult> published =
        opened ? repository.Publish(app, dir) : opened.Failure();
    if (!published) {
        std::fprintf(stderr, "autopatch publish: %s\n", published.Message().c_str());
        return 1;
    }
    const autopatcher::PublishResult& result = published.Value();
    if (result.unchanged)
        std::printf("%s: %s has not changed since version %d; nothing published\n", app.c_str(), dir.c_str(),
                    result.version);
    else
        std::printf("%s: published version %d: %zu files, %zu new or changed, %zu deleted, %zu patches\n",
                    app.c_str(), result.version, result.files, result.changed, result.deleted,
                    result.patches);
    return 0;
}

#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "autopatcher/postgres/PgPublisher.h"
#include "autopatcher/repository/Repository.h"

namespace {

platform::Result<autopatcher::PublishResult>
PublishToRepository(const std::string& repo, const std::string& app, const std::string& dir)
{
    autopatcher::Repository repository;
    if (auto opened = repository.Open(repo, true); !opened)
        return opened.Failure();
    return repository.Publish(app, dir);
}

platform::Result<autopatcher::PublishResult> PublishToDatabase(const std::string& conninfo,
                                                               const std::string& app, const std::string& dir)
{
    auto db = autopatcher::PgConnection::Open(conninfo);
    if (!db)
        return db.Failure();
    autopatcher::PgPublisher publisher(db.Value());
    return publisher.Publish(app, dir);
}

} // namespace

int RunPublish(int argc, char** argv)
{
    std::string repo, postgres, app, dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--repo" || arg == "--app" || arg == "--postgres") && i + 1 < argc) {
            (arg == "--repo" ? repo : arg == "--app" ? app : postgres) = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            std::fprintf(stderr, "autopatch publish: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (repo.empty() == postgres.empty() || app.empty() || dir.empty()) {
        std::fputs("usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n", stderr);
        return 2;
    }
    const platform::Result<autopatcher::PublishResult> published =
        postgres.empty() ? PublishToRepository(repo, app, dir) : PublishToDatabase(postgres, app, dir);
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

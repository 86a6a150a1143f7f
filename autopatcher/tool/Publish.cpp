/*
 * Publishes a directory as a new version of an application, either into a file repository or into
 * PostgreSQL, whichever source the command line gave. It then prints a one-line summary. Both
 * helpers return the same PublishResult, so RunCommand reports them alike.
 */
#include <cstdio>
#include <string>

#include "autopatcher/postgres/PgPublisher.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/tool/Commands.h"

namespace {

platform::Result<autopatcher::PublishResult>
PublishToRepository(const std::string& repo, const std::string& app, const std::string& dir)
{
    autopatcher::Repository repository;
    // An open failure is passed up before any publishing starts.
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

int RunCommand(const autopatcher::CommandLine::Publish& publish)
{
    const std::string& app = publish.application;
    const std::string& dir = publish.directory;
    // An empty postgres string selects the file repository; CommandLine guarantees exactly one of
    // the two was given.
    const platform::Result<autopatcher::PublishResult> published =
        publish.postgres.empty() ? PublishToRepository(publish.repository, app, dir)
                                 : PublishToDatabase(publish.postgres, app, dir);
    if (!published) {
        std::fprintf(stderr, "autopatch publish: %s\n", published.Message().c_str());
        return 1;
    }
    const autopatcher::PublishResult& result = published.Value();
    // An unchanged tree publishes nothing, and the message names the version it still matches.
    if (result.unchanged)
        std::printf("%s: %s has not changed since version %d; nothing published\n", app.c_str(), dir.c_str(),
                    result.version);
    else
        std::printf("%s: published version %d: %zu files, %zu new or changed, %zu deleted, %zu patches\n",
                    app.c_str(), result.version, result.files, result.changed, result.deleted,
                    result.patches);
    return 0;
}

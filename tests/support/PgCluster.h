#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ScopedInstallDir.h"

// A throw-away PostgreSQL cluster for tests: initdb in a temporary folder (SQL_ASCII, locale C,
// trust authentication, fsync off), listening only on a Unix socket inside that folder. Run as
// the unprivileged user `nobody` when the tests run as root, since the server refuses root.
// Stopped and removed when the object goes.
class PgCluster
{
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The folder of Debian's server programs (initdb, pg_ctl, psql), empty when none is installed.
    static std::string BinDir();
    // One cluster per test program, started on first use and stopped at exit; null (with the
    // reason in `why`) when it cannot start.
    static PgCluster* Shared(std::string& why);

    bool Start(std::string& why);
    void Stop();

    // A libpq connection string for a database of this cluster.
    std::string ConnInfo(const std::string& database) const;
    // A new, empty database: SQL_ASCII and collation C like RakNet's, or UTF8 when asked.
    bool CreateDatabase(const std::string& name, bool utf8, std::string& why);
    // Runs psql on `database` with ON_ERROR_STOP, reading SQL from `file` or `sql`.
    bool Psql(const std::string& database, const std::vector<std::string>& args, std::string& output);
    // A unique database name for one test.
    std::string NewDatabaseName();

    const std::string& Root() const { return m_root; }

private:
    bool Run(const std::vector<std::string>& argv, bool asServerUser, std::string& output) const;

    std::unique_ptr<ScopedInstallDir> m_folder;
    std::string m_root; // the folder's path, empty while stopped
    std::string m_bin;
    bool m_running = false;
    int m_databases = 0;
};

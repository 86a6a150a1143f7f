/*
 * Runs end-to-end tests of the PostgreSQL-backed repository. Each fixture gets its own database in
 * a shared throw-away cluster, which is skipped when PostgreSQL's server programs are missing.
 * Trees are published with PgPublisher, or the bin/autopatch program is run as a child process for
 * init, publish, migrate and serve. The served content is then fetched over loopback and compared
 * with the published tree. ServerProcess forks and execs one server on a free loopback port and
 * blocks until that port accepts connections. Its destructor sends SIGTERM and reaps the process,
 * so a failed assertion does not leave servers running.
 */
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "Loopback.h"
#include "PgCluster.h"
#include "ScopedInstallDir.h"
#include "WireClient.h"
#include "autopatcher/postgres/PgConnection.h"
#include "autopatcher/postgres/PgPublisher.h"
#include "autopatcher/postgres/PgSchema.h"
#include "autopatcher/postgres/PgVersionStore.h"
#include "autopatcher/repository/Repository.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using clienttest::Fetch;
using clienttest::FetchRun;
using clienttest::RandomBytes;
using clienttest::WriteFile;

// Holds an SQL dump of a database RakNet's server wrote, and the kmzb_v1..v3 trees it describes.
const fs::path kData = fs::path(TEST_DATA_DIR) / "postgres";
// A file name with non-ASCII bytes in the GBK encoding. The init test requires a SQL_ASCII
// database so that names like this can be stored.
const std::string kGbkName = "data/\xd3\xce\xcf\xb7.dat";

// `autopatch serve` as its own process, as an operator runs several on one database.
class ServerProcess
{
public:
    // Stop after Start is a no-op when no child is running.
    ~ServerProcess() { Stop(); }
    // Starts the server with `workDir` as its working directory (RakNet's relative paths).
    bool Start(const std::string& conninfo, const fs::path& workDir = {})
    {
        // The absolute path is resolved before fork, because the child may chdir to `workDir`, and
        // a relative "bin/autopatch" would then fail to exec.
        const std::string program = fs::absolute("bin/autopatch").string();
        m_port = static_cast<unsigned short>(FreeLoopbackPort());
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        // The child exits with 126 if it cannot enter `workDir`, and with 127 if exec fails.
        // Standard output is discarded, but standard error is kept.
        if (m_pid == 0) {
            if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
                ::_exit(126);
            std::freopen("/dev/null", "w", stdout);
            ::execl(program.c_str(), "autopatch", "serve", "--postgres", conninfo.c_str(), "--port",
                    port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Start returns false if fork failed or the port never accepted connections within the
        // limit of 10000 passed to WaitFor.
        return m_pid > 0 && WaitFor([this] { return PortAcceptsConnections(m_port); }, 10000);
    }
    void Stop()
    {
        // m_pid is reset to -1 after reaping, so a second Stop and the destructor do nothing.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    unsigned short Port() const { return m_port; }

private:
    // -1 means no child to stop.
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

// Runs the autopatch program; its exit status and what it wrote to standard error.
int RunProgram(const std::string& args, std::string& errors)
{
    // The redirection order matters: 2>&1 points standard error at the pipe first, then >/dev/null
    // discards only standard output. The pipe therefore carries just the error text.
    const std::string cmd = "bin/autopatch " + args + " 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    errors.clear();
    std::array<char, 256> buf{};
    // Lines longer than the buffer arrive in several pieces, and each piece is appended, so the
    // text stays whole.
    while (std::fgets(buf.data(), buf.size(), p))
        errors += buf.data();
    const int status = ::pclose(p);
    // Returns -1 if popen failed or the program ended on a signal rather than an exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes make a conninfo containing spaces reach the program as one shell argument.
std::string Quoted(const std::string& s)
{
    return "'" + s + "'";
}

// A database of its own per test, in the test program's throw-away cluster.
class PgRepositoryTest : public ::testing::Test
{
protected:
    // Each test skips, rather than fails, when PostgreSQL's server programs are absent.
    void SetUp() override
    {
        if (PgCluster::BinDir().empty())
            GTEST_SKIP() << "PostgreSQL's server programs are not installed (Debian package postgresql)";
        std::string why;
        m_cluster = PgCluster::Shared(why);
        ASSERT_NE(m_cluster, nullptr) << why;
        ASSERT_TRUE(m_dir.IsValid());
        m_root = m_dir.Path().string();
        ::chmod(m_root.c_str(), 0755);
    }

    // Returns the new database's conninfo. `utf8` selects a UTF8 database. Otherwise the cluster's
    // default is used, which the init test treats as SQL_ASCII.
    std::string NewDatabase(bool utf8 = false)
    {
        const std::string name = m_cluster->NewDatabaseName();
        std::string why;
        EXPECT_TRUE(m_cluster->CreateDatabase(name, utf8, why)) << why;
        return m_cluster->ConnInfo(name);
    }
    // A new database with the autopatcher tables already made by PgSchema::Create.
    std::string InitDatabase()
    {
        const std::string conninfo = NewDatabase();
        auto db = PgConnection::Open(conninfo);
        EXPECT_TRUE(db.Ok()) << db.Message();
        if (db) {
            const platform::Status created = PgSchema::Create(db.Value());
            EXPECT_TRUE(created.Ok()) << created.Message();
        }
        return conninfo;
    }
    // On failure this records a test failure and returns a default PublishResult, so callers
    // reading `version` see its default.
    PublishResult Publish(const std::string& conninfo, const fs::path& dir, const std::string& app = "kmzb")
    {
        auto db = PgConnection::Open(conninfo);
        EXPECT_TRUE(db.Ok()) << db.Message();
        if (!db)
            return {};
        PgPublisher publisher(db.Value());
        const auto published = publisher.Publish(app, dir.string());
        EXPECT_TRUE(published.Ok()) << published.Message();
        return published.Ok() ? published.Value() : PublishResult{};
    }
    // Returns the changeset id of the only application row. It returns -1 if the connection or
    // query fails, or if the number of rows is not exactly one.
    std::int32_t ChangeSetCount(const std::string& conninfo)
    {
        auto db = PgConnection::Open(conninfo);
        auto rows = db ? db.Value().Query("SELECT changesetid FROM applications") : db.Failure();
        return rows && rows.Value().Rows() == 1 ? rows.Value().Int32(0, 0) : -1;
    }
    // An empty `from` yields an empty folder, used as a fresh install location.
    fs::path Copy(const fs::path& from, const std::string& name)
    {
        const fs::path dir = fs::path(m_root) / name;
        fs::create_directories(dir);
        if (!from.empty())
            fs::copy(from, dir, fs::copy_options::recursive);
        return dir;
    }

    PgCluster* m_cluster = nullptr;
    ScopedInstallDir m_dir{"pg-repository"};
    std::string m_root;
};

void ExpectSameTree(const fs::path& actual, const fs::path& expected)
{
    EXPECT_EQ(TreeContents(actual), TreeContents(expected));
}

// The first init on the SQL_ASCII database must succeed, and a second init on it must be refused.
// A UTF8 database and a missing one are refused too, each with its own message.
TEST_F(PgRepositoryTest, InitMakesRakNetsTablesOnceAndOnlyWhereGbkNamesFit)
{
    const std::string ascii = NewDatabase(), utf8 = NewDatabase(true);
    std::string errors;
    ASSERT_EQ(RunProgram("init --postgres " + Quoted(ascii), errors), 0) << errors;
    const struct
    {
        const char* name;
        std::string conninfo;
        std::string message;
    } refused[] = {
        {"tables there already", ascii, "has autopatcher tables already"},
        {"UTF8 database", utf8, "SQL_ASCII"},
        {"no such database", ascii + "_missing", "cannot connect to PostgreSQL"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunProgram("init --postgres " + Quoted(c.conninfo), errors), 1);
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    // RakNet's columns, in its order and with its types: its servers read these tables too.
    auto db = PgConnection::Open(ascii);
    ASSERT_TRUE(db.Ok()) << db.Message();
    // Lists each column as "name type" in column order, so that names, types and order are
    // compared in one string.
    auto columns =
        db.Value().Query("SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' "
                         "ORDER BY attnum)::text FROM pg_attribute WHERE attrelid = "
                         "'fileversionhistory'::regclass AND attnum > 0");
    ASSERT_TRUE(columns.Ok()) << columns.Message();
    EXPECT_EQ(
        columns.Value().Bytes(0, 0),
        "fileid integer, applicationid integer, filename text, filelength integer, content bytea, "
        "contenthash bytea, patch bytea, patchalgorithm integer, createfile boolean, modificationdate double "
        "precision, lastsentdate double precision, timessent integer, changesetid integer, username text");
    // Tables made by init are detected as the content variant.
    auto detected = PgSchema::Detect(db.Value());
    ASSERT_TRUE(detected.Ok()) << detected.Message();
    EXPECT_EQ(detected.Value(), PgVariant::Content);
}

// The database RakNet's own server wrote (path variant, relative paths) is served as it stands:
// to our client, and to a client speaking as RakNet's did in the captures.
TEST_F(PgRepositoryTest, RakNetsDatabaseIsServedAsItStands)
{
    const std::string conninfo = NewDatabase();
    // Takes the database name as whatever follows the last '=' in the conninfo.
    const std::string database = conninfo.substr(conninfo.rfind('=') + 1);
    std::string output;
    ASSERT_TRUE(m_cluster->Psql(database, {"-f", (kData / "kmzb-v1-v3.sql").string()}, output)) << output;
    ServerProcess server;
    // The server's working directory is kData, so the relative file paths stored in the dump
    // resolve to the trees there.
    ASSERT_TRUE(server.Start(conninfo, kData));
    const fs::path v1 = kData / "trees/kmzb_v1", v2 = kData / "trees/kmzb_v2", v3 = kData / "trees/kmzb_v3";

    // A fetch into an empty folder must produce the newest version, v3.
    const fs::path fresh = Copy({}, "fresh");
    FetchRun run = Fetch(server.Port(), fresh.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(fresh, v3);

    // From v1 (date 0, as RakNet's client asked): the two stored patches, one deletion.
    const fs::path old = Copy(v1, "old");
    WireClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // A date of 0 asks for everything since the start.
    UpdateRun update = RunUpdate(client, "kmzb", old, 0);
    ASSERT_TRUE(update.ok) << update.error;
    EXPECT_EQ(update.patched, (std::vector<std::string>{"bin/game.dat", "bin/kmzb_idle"}));
    EXPECT_EQ(update.deleted, (std::vector<std::string>{"data/old_to_delete.txt"}));
    EXPECT_EQ(update.whole, (std::vector<std::string>{"data/added_in_v2.txt"}));
    ExpectSameTree(old, v3);
    EXPECT_DOUBLE_EQ(update.serverDate, 1797110679.17282);

    // A date between the v2 and v3 publications lists only what v3 changed.
    const fs::path second = Copy(v2, "second");
    WireClient again;
    ASSERT_TRUE(again.Connect(server.Port()));
    // 1797110677.0 lies between the v2 and v3 publication dates, so only v3's change is requested.
    update = RunUpdate(again, "kmzb", second, 1797110677.0);
    ASSERT_TRUE(update.ok) << update.error;
    EXPECT_EQ(update.requested, (std::vector<std::string>{"bin/kmzb_idle"}));
    ExpectSameTree(second, v3);

    WireClient unknown;
    ASSERT_TRUE(unknown.Connect(server.Port()));
    // An unknown application name must draw an error from the server, not an empty update.
    update = RunUpdate(unknown, "nosuchapp", second, 0);
    EXPECT_NE(update.serverError.find("unknown application"), std::string::npos) << update.serverError;
}

// v1..v3 of a tree with a GBK name, an empty file, deletions and a file over the 16 MiB
// chunk, through two servers on one database.
TEST_F(PgRepositoryTest, VersionsServedByTwoServersOnOneDatabase)
{
    const std::string conninfo = InitDatabase();
    // (17 << 20) + 5 is 17 MiB plus 5 bytes, just over one 16 MiB chunk. The 12-byte edit keeps
    // big2 at that length.
    const std::string big = RandomBytes((17 << 20) + 5, 3);
    std::string big2 = big;
    big2.replace(5000000, 12, "twelve bytes");
    const fs::path v1 = fs::path(m_root) / "v1", v2 = fs::path(m_root) / "v2", v3 = fs::path(m_root) / "v3";
    // The GBK-named file and the empty file stay the same in every version. big.dat changes only
    // from v1 to v2.
    for (const fs::path& v : {v1, v2, v3}) {
        WriteFile(v / kGbkName, "gbk\n");
        WriteFile(v / "data/empty.bin", "");
        WriteFile(v / "bin/big.dat", v == v1 ? big : big2);
    }
    // old.txt exists only in v1, so v2 deletes it. new.txt appears in v2 and changes in v3.
    WriteFile(v1 / "data/old.txt", "old\n");
    WriteFile(v2 / "data/new.txt", "new\n");
    WriteFile(v3 / "data/new.txt", "newer\n");
    EXPECT_EQ(Publish(conninfo, v1).version, 1);

    ServerProcess a, b;
    ASSERT_TRUE(a.Start(conninfo));
    ASSERT_TRUE(b.Start(conninfo));
    const fs::path install = Copy({}, "install");
    FetchRun run = Fetch(a.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(install, v1);

    // Expected for v2: two changed files (big.dat and new.txt), one deletion (old.txt), and one
    // patch (big.dat's).
    const PublishResult second = Publish(conninfo, v2);
    EXPECT_EQ(second.version, 2);
    EXPECT_EQ(second.changed, 2u);
    EXPECT_EQ(second.deleted, 1u);
    EXPECT_EQ(second.patches, 1u);
    // Fetched from the other server, which did not serve v1 to this install.
    run = Fetch(b.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.Before("received patch bin/big.dat", "patched bin/big.dat"));
    ExpectSameTree(install, v2);

    // A third fetch with nothing new must print no progress lines.
    run = Fetch(a.Port(), install.string());
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.lines.empty());

    // A locally damaged file must be restored to v2's content by a fetch.
    WriteFile(install / kGbkName, "damaged\n");
    run = Fetch(b.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(install, v2);

    // Published while both serve: the server that last answered with v2 answers with v3.
    EXPECT_EQ(Publish(conninfo, v3).version, 3);
    run = Fetch(a.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(install, v3);
    // Republishing an unchanged tree is reported as unchanged and adds no change set.
    EXPECT_EQ(ChangeSetCount(conninfo), 3);
    EXPECT_TRUE(Publish(conninfo, v3).unchanged);
    EXPECT_EQ(ChangeSetCount(conninfo), 3);
}

// A publisher killed inside its transaction leaves the previous version served.
TEST_F(PgRepositoryTest, PublisherKilledMidTransactionLeavesThePreviousVersion)
{
    const std::string conninfo = InitDatabase();
    const fs::path v1 = fs::path(m_root) / "v1", v2 = fs::path(m_root) / "v2";
    const std::string big = RandomBytes(8 << 20, 5);
    std::string big2 = big;
    // Flipping one bit keeps big2 the same length as big, so v2's big.dat is published as a patch.
    big2[100] ^= 1;
    WriteFile(v1 / "big.dat", big);
    WriteFile(v1 / "a.txt", "one\n");
    WriteFile(v2 / "big.dat", big2);
    WriteFile(v2 / "a.txt", "two\n");
    Publish(conninfo, v1);

    // A separate session, used to watch the publisher's locks from outside its transaction.
    auto watcher = PgConnection::Open(conninfo);
    ASSERT_TRUE(watcher.Ok()) << watcher.Message();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        // Killed, it cannot remove its work folder: keep that inside the test's own folder.
        ::setenv("TMPDIR", m_root.c_str(), 1);
        ::execl("bin/autopatch", "autopatch", "publish", "--postgres", conninfo.c_str(), "--app", "kmzb",
                v2.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Its transaction has taken the application's row once another session holds a row lock there.
    const bool inside = WaitFor(
        [&] {
            auto locks =
                watcher.Value().Query("SELECT count(*) FROM pg_locks l JOIN pg_class c ON l.relation = "
                                      "c.oid WHERE c.relname = 'applications' AND l.mode = "
                                      "'RowExclusiveLock' AND l.pid <> pg_backend_pid()");
            return locks && locks.Value().Int64(0, 0) > 0;
        },
        20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(inside);
    // A normal exit here would mean the publisher committed, and the test would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher finished before it was killed";

    ServerProcess server;
    // The server must still serve v1. The next publication must then still get version 2, so the
    // killed attempt used up no version number.
    ASSERT_TRUE(server.Start(conninfo));
    const fs::path install = Copy({}, "install");
    FetchRun run = Fetch(server.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(install, v1);
    EXPECT_EQ(Publish(conninfo, v2).version, 2);
    run = Fetch(server.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectSameTree(install, v2);
}

// Two publishers of one application at once: the database runs them one after the other.
TEST_F(PgRepositoryTest, TwoPublishersAtOnceAreSerialised)
{
    const std::string conninfo = InitDatabase();
    const fs::path base = fs::path(m_root) / "base", x = fs::path(m_root) / "x", y = fs::path(m_root) / "y";
    // All three trees hold this 1 MiB file, differing only at byte 1000.
    const std::string shared = RandomBytes(1 << 20, 9);
    for (const fs::path& v : {base, x, y}) {
        std::string content = shared;
        content[1000] = v == base ? 'b' : v == x ? 'x' : 'y';
        WriteFile(v / "shared.bin", content);
    }
    // 200 small files in each of x and y give both publications many rows, so their writes overlap
    // in time.
    for (int i = 0; i < 200; ++i) {
        WriteFile(x / ("x/" + std::to_string(i)), "x" + std::to_string(i));
        WriteFile(y / ("y/" + std::to_string(i)), "y" + std::to_string(i));
    }
    Publish(conninfo, base);
    PublishResult rx, ry;
    // Each thread's Publish opens its own connection, so the two publications run in separate
    // sessions.
    std::thread tx([&] { rx = Publish(conninfo, x); });
    std::thread ty([&] { ry = Publish(conninfo, y); });
    tx.join();
    ty.join();
    // The order between the threads is not fixed, only that the versions are 2 and 3.
    EXPECT_EQ(std::set<int>({rx.version, ry.version}), std::set<int>({2, 3}));

    // Each publication's rows are contiguous, and the later one is what is served.
    auto db = PgConnection::Open(conninfo);
    ASSERT_TRUE(db.Ok()) << db.Message();
    auto spans =
        db.Value().Query("SELECT changesetid, min(fileid), max(fileid) FROM fileversionhistory GROUP BY "
                         "changesetid ORDER BY changesetid");
    ASSERT_TRUE(spans.Ok()) << spans.Message();
    ASSERT_EQ(spans.Value().Rows(), 3);
    // The highest fileid of changeset 2 must be below the lowest of changeset 3, so the two
    // publications' rows do not interleave.
    EXPECT_LT(spans.Value().Int32(1, 2), spans.Value().Int32(2, 1));
    ServerProcess server;
    ASSERT_TRUE(server.Start(conninfo));
    const fs::path install = Copy({}, "install");
    FetchRun run = Fetch(server.Port(), install.string());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    // Whichever publication got version 3 is the one served.
    ExpectSameTree(install, rx.version == 3 ? x : y);
    // Every older version of the shared file patches straight to the served one.
    auto patches =
        db.Value().Query("SELECT count(*) FROM fileversionhistory WHERE filename = 'shared.bin' AND patch "
                         "IS NOT NULL");
    ASSERT_TRUE(patches.Ok()) << patches.Message();
    EXPECT_EQ(patches.Value().Int64(0, 0), 2);
}

// A content that comes back (v3 as v1) is patched from once, and that patch goes on every row
// holding it: no row keeps a patch to a version no longer served.
TEST_F(PgRepositoryTest, RowsOfOneOldContentShareItsPatch)
{
    const std::string conninfo = InitDatabase();
    const std::string a = RandomBytes(1 << 20, 11);
    std::string b = a, c = a;
    b.replace(1000, 12, "version bbbb");
    c.replace(1000, 12, "version cccc");
    // The contents published, in order, are a, b, a and c. Old contents a and b each need one
    // patch to c.
    const std::array<const std::string*, 4> versions = {&a, &b, &a, &c};
    PublishResult last;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const fs::path v = fs::path(m_root) / ("v" + std::to_string(i + 1));
        WriteFile(v / "game.dat", *versions[i]);
        last = Publish(conninfo, v);
    }
    EXPECT_EQ(last.version, 4);
    EXPECT_EQ(last.patches, 2u) << "one patch from each distinct old content";

    auto db = PgConnection::Open(conninfo);
    ASSERT_TRUE(db.Ok()) << db.Message();
    // fileid < max(fileid) leaves out the newest row, v4's. The remaining three rows hold two
    // distinct patches.
    auto rows = db.Value().Query("SELECT count(patch), count(DISTINCT patch) FROM fileversionhistory WHERE "
                                 "filename = 'game.dat' AND fileid < (SELECT max(fileid) FROM "
                                 "fileversionhistory)");
    ASSERT_TRUE(rows.Ok()) << rows.Message();
    EXPECT_EQ(rows.Value().Int64(0, 0), 3) << "every older row has a patch";
    EXPECT_EQ(rows.Value().Int64(0, 1), 2) << "the rows of v1 and v3 share theirs";
}

TEST_F(PgRepositoryTest, BadPublicationsAreRefusedAndChangeNothing)
{
    const std::string conninfo = InitDatabase(), bare = NewDatabase();
    const fs::path tree = fs::path(m_root) / "tree";
    WriteFile(tree / "a.txt", "a\n");
    Publish(conninfo, tree);
    // Only the record is made; no huge.pak is written. The refusal the test expects names the 1 GB
    // limit.
    ScannedFile huge;
    huge.record = FileRecord{"huge.pak", std::string(64, 'a'), 1, PgPublisher::kMaxContentBytes + 1};
    huge.path = (tree / "huge.pak").string();
    const struct
    {
        const char* name;
        std::string conninfo, app;
        std::vector<ScannedFile> files;
        std::string message;
    } cases[] = {
        {"file over 1 GB", conninfo, "kmzb", {huge}, "at most 1 GB"},
        {"no tables", bare, "kmzb", {}, "autopatch init --postgres"},
        {"application name too long", conninfo, std::string(101, 'a'), {}, "1 to 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = PgConnection::Open(c.conninfo);
        ASSERT_TRUE(db.Ok()) << db.Message();
        PgPublisher publisher(db.Value());
        // Each case must fail before writing anything. ChangeSetCount afterwards must still be 1.
        const auto published = publisher.PublishFiles(c.app, c.files, std::nullopt);
        ASSERT_FALSE(published.Ok());
        EXPECT_NE(published.Message().find(c.message), std::string::npos) << published.Message();
    }
    EXPECT_EQ(ChangeSetCount(conninfo), 1);
}

// A file repository moves into the database with its versions, dates and patches.
TEST_F(PgRepositoryTest, MigratedRepositoryServesTheSameVersions)
{
    const std::string conninfo = NewDatabase();
    const fs::path repoDir = fs::path(m_root) / "repo";
    Repository repo;
    ASSERT_TRUE(repo.Open(repoDir.string(), true).Ok());
    const fs::path v1 = kData / "trees/kmzb_v1", v2 = kData / "trees/kmzb_v2";
    ASSERT_TRUE(repo.Publish("kmzb", v1.string()).Ok());
    ASSERT_TRUE(repo.Publish("kmzb", v2.string()).Ok());
    auto index = repo.LoadApplication("kmzb");
    ASSERT_TRUE(index.Ok()) << index.Message();

    std::string errors;
    // A second migrate into the same database is refused, with a message containing "already".
    ASSERT_EQ(RunProgram("migrate --from " + repoDir.string() + " --postgres " + Quoted(conninfo), errors), 0)
        << errors;
    EXPECT_EQ(RunProgram("migrate --from " + repoDir.string() + " --postgres " + Quoted(conninfo), errors),
              1);
    EXPECT_NE(errors.find("already"), std::string::npos) << errors;

    PgVersionStore store(conninfo);
    ASSERT_TRUE(store.Open().Ok());
    auto date = store.ServerDate("kmzb");
    ASSERT_TRUE(date.Ok()) << date.Message();
    // The database's server date must equal the newest date in the file repository.
    EXPECT_EQ(date.Value(), index.Value().NewestDate());

    ServerProcess server;
    ASSERT_TRUE(server.Start(conninfo));
    const fs::path old = Copy(v1, "old");
    WireClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // An update from v1's own publication date must patch game.dat to reach v2.
    UpdateRun update = RunUpdate(client, "kmzb", old, index.Value().Versions()[0].date);
    ASSERT_TRUE(update.ok) << update.error;
    EXPECT_EQ(update.patched, (std::vector<std::string>{"bin/game.dat"}));
    ExpectSameTree(old, v2);
}

} // namespace

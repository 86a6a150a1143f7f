/*
 * Sets up and tears down a throw-away PostgreSQL server for tests by running Debian's initdb,
 * pg_ctl and psql as child processes. Start finds the newest installed server, makes a temporary
 * folder, initializes a cluster there and starts the server on a Unix socket in that folder;
 * ConnInfo, CreateDatabase and Psql then reach it through that socket. Run is the single way
 * commands are started: it forks, sends their output to command.log and hands that log back. Stop,
 * called by the destructor and through Shared's exit handler, stops the server and removes the
 * folder.
 */
#include "PgCluster.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// initdb and the server refuse to run as root, so under root they run as this user.
constexpr const char* kServerUser = "nobody";

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

PgCluster::~PgCluster()
{
    Stop();
}

std::string PgCluster::BinDir()
{
    // Debian keeps the server programs per major version, outside PATH.
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code form of iteration: a missing /usr/lib/postgresql yields no entries instead of
    // an exception.
    for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "bin/initdb") && fs::exists(it->path() / "bin/pg_ctl"))
            found.push_back(it->path() / "bin");
    if (found.empty())
        return {};
    // Folders are named by major version; comparing them as numbers puts 16 after 9, where a text
    // sort would not, so back() is the newest.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
    });
    return found.back().string();
}

PgCluster* PgCluster::Shared(std::string& why)
{
    // These statics keep the outcome of the first attempt: a failed start is not retried, and
    // every later call gets the same reason.
    static std::unique_ptr<PgCluster> cluster;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto started = std::make_unique<PgCluster>();
        if (started->Start(failure))
            cluster = std::move(started);
        // Stopped at exit, so no server outlives the test program.
        std::atexit([] { cluster.reset(); });
    }
    why = failure;
    return cluster.get();
}

bool PgCluster::Run(const std::vector<std::string>& argv, bool asServerUser, std::string& output) const
{
    std::vector<std::string> full;
    // runuser switches user only when the tests run as root; otherwise the command runs as the
    // current user.
    if (asServerUser && RunningAsRoot())
        full = {"runuser", "-u", kServerUser, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    // Every command truncates the same log, so `output` holds only this command's text.
    const std::string log = m_root + "/command.log";
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // O_CLOEXEC closes this descriptor at exec, while its dup2 copies on 1 and 2 are not
        // close-on-exec and stay open.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Standard input comes from /dev/null, so no program waits on the terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        std::vector<char*> args;
        for (const std::string& a : full)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp searches PATH; when it fails the child exits with 127, which Run reports as
        // failure.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    output = text.str();
    // Only a normal exit with code 0 counts as success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgCluster::Start(std::string& why)
{
    m_bin = BinDir();
    if (m_bin.empty()) {
        why = "PostgreSQL's server programs are not installed (Debian package postgresql; tools/setup "
              "installs it)";
        return false;
    }
    m_folder = std::make_unique<ScopedInstallDir>("pgcluster");
    if (!m_folder->IsValid()) {
        why = "cannot make a temporary folder";
        return false;
    }
    m_root = m_folder->Path().string();
    if (RunningAsRoot()) {
        const passwd* user = ::getpwnam(kServerUser);
        // The server user must own the folder to create the data directory and socket inside it.
        if (!user || ::chown(m_root.c_str(), user->pw_uid, user->pw_gid) != 0) {
            why = std::string("cannot hand ") + m_root + " to the user " + kServerUser;
            return false;
        }
    }
    ::chmod(m_root.c_str(), 0755);
    std::string out;
    // postgres becomes the superuser that ConnInfo names, and trust authentication lets it connect
    // without a password.
    if (!Run({m_bin + "/initdb", "-D", m_root + "/data", "-U", "postgres", "-E", "SQL_ASCII", "--locale=C",
              "--auth=trust", "--no-sync"},
             true, out)) {
        why = "initdb failed: " + out;
        return false;
    }
    // An empty listen_addresses turns TCP off and -k puts the socket in the folder; durability is
    // off since the data is thrown away.
    const std::string options =
        "-k " + m_root +
        " -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    // -w makes pg_ctl wait until the server accepts connections, so the cluster can be used as
    // soon as Start returns.
    if (!Run({m_bin + "/pg_ctl", "-D", m_root + "/data", "-l", m_root + "/server.log", "-o", options, "-w",
              "start"},
             true, out)) {
        // The server's own log is appended to pg_ctl's output in `why`.
        std::ifstream log(m_root + "/server.log");
        std::ostringstream text;
        text << log.rdbuf();
        why = "the server did not start: " + out + text.str();
        return false;
    }
    m_running = true;
    return true;
}

void PgCluster::Stop()
{
    // An empty root means never started or already stopped, so a second Stop does nothing.
    if (m_root.empty())
        return;
    std::string out;
    // Immediate mode skips a clean shutdown; the data is removed with the folder anyway.
    if (m_running)
        Run({m_bin + "/pg_ctl", "-D", m_root + "/data", "-m", "immediate", "-w", "stop"}, true, out);
    m_running = false;
    m_folder.reset();
    m_root.clear();
}

std::string PgCluster::ConnInfo(const std::string& database) const
{
    // A host that is a folder path makes libpq connect through the Unix socket in that folder.
    return "host=" + m_root + " user=postgres dbname=" + database;
}

std::string PgCluster::NewDatabaseName()
{
    // The pid plus a per-object counter: the third name made in process 4242 is test4242_3.
    return "test" + std::to_string(::getpid()) + "_" + std::to_string(++m_databases);
}

bool PgCluster::CreateDatabase(const std::string& name, bool utf8, std::string& why)
{
    // The name is inserted as it stands, so it must be a plain SQL identifier like those from
    // NewDatabaseName; template0 lets the encoding and collation differ from the cluster default.
    const std::string sql = "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING '" +
                            (utf8 ? "UTF8" : "SQL_ASCII") + "' LC_COLLATE 'C' LC_CTYPE 'C'";
    std::string out;
    if (!Psql("postgres", {"-c", sql}, out)) {
        why = out;
        return false;
    }
    return true;
}

bool PgCluster::Psql(const std::string& database, const std::vector<std::string>& args, std::string& output)
{
    // -X skips any psqlrc file, -q quiets notices, and ON_ERROR_STOP makes psql exit nonzero at
    // the first SQL error, so Run reports failure.
    std::vector<std::string> argv = {m_bin + "/psql",   "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                                     ConnInfo(database)};
    argv.insert(argv.end(), args.begin(), args.end());
    // psql runs as the current user; with trust authentication the user=postgres in ConnInfo needs
    // no password.
    return Run(argv, false, output);
}

/*
 * A gtest fixture that runs the real server in-process. SetUp opens a fresh repository below a
 * temporary directory, and Publish adds application versions to it. StartWith runs
 * AutopatchService::Run on a thread and blocks until onListening reports a port or Run fails, so
 * tests connect only to a listening server. The port, the error and the session log lines are
 * written on the server thread and read on the test thread, always under m_mutex. TearDown sets
 * the stop flag and joins.
 */
#include "ServerFixture.h"

#include "ClientTestSupport.h"

namespace fs = std::filesystem;

void ServerFixture::SetUp()
{
    ASSERT_TRUE(m_temp.IsValid());
    m_root = m_temp.Path();
    m_repo = m_root / "repo";
    const platform::Status opened = m_repository.Open(m_repo.string(), true);
    ASSERT_TRUE(opened.Ok()) << opened.Message();
}

void ServerFixture::TearDown()
{
    StopServer();
}

void ServerFixture::Publish(const fs::path& dir, const std::string& app)
{
    const auto published = m_repository.Publish(app, dir.string());
    ASSERT_TRUE(published.Ok()) << published.Message();
}

autopatcher::ServeOptions ServerFixture::Options(unsigned maxUsers, unsigned chunkBytes) const
{
    autopatcher::ServeOptions options;
    options.repository = m_repo.string();
    options.limits.sessions.maxUsers = maxUsers;
    options.limits.sessions.chunkBytes = chunkBytes;
    // A 1 MiB cap on requests for every test server.
    options.limits.transport.connection.maxRequestBytes = 1 << 20;
    return options;
}

void ServerFixture::StartServer(unsigned maxUsers, unsigned chunkBytes)
{
    StartWith(Options(maxUsers, chunkBytes));
}

void ServerFixture::StartWith(autopatcher::ServeOptions options)
{
    // Both callbacks run on the server thread, so they take the lock.
    options.logs.sessions = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessionLines.push_back(line);
    };
    options.onListening = [this](unsigned short port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_port = port;
        m_ready.notify_all();
    };
    // Options are captured by value, because the thread outlives this call.
    m_server = std::thread([this, options] {
        if (const auto served = autopatcher::AutopatchService::Run(options, m_stop); !served) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_serverError = served.Message();
            m_ready.notify_all();
        }
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wakeups and a callback that fires before the wait begins.
    m_ready.wait(lock, [this] { return m_port != 0 || !m_serverError.empty(); });
    // A failed start still leaves a joinable thread, which TearDown joins.
    ASSERT_TRUE(m_serverError.empty()) << m_serverError;
}

void ServerFixture::StopServer()
{
    // m_stop is never cleared, so a StartWith after StopServer would begin with stop already
    // requested.
    m_stop = true;
    if (m_server.joinable())
        m_server.join();
}

fs::path ServerFixture::Install(const std::string& name, const fs::path& from)
{
    const fs::path dir = m_root / name;
    fs::create_directories(dir);
    if (!from.empty())
        fs::copy(from, dir, fs::copy_options::recursive);
    return dir;
}

std::vector<std::string> ServerFixture::SessionLines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionLines;
}

int ServerFixture::SessionsEnded(const std::string& end)
{
    int count = 0;
    for (const std::string& line : SessionLines())
        count += line.size() > end.size() + 5 &&
                 line.compare(line.size() - end.size() - 5, std::string::npos, " end=" + end) == 0;
    return count;
}

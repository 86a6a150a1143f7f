/*
 * Opens the repository, sizes the transport's limits against the process's open-files limit, then
 * runs the server's io_context on a pool of threads until the Supervisor stops it. The Supervisor
 * ticks every 50 ms and waits for signals on one strand, so its stop decisions and statistics
 * never run at the same time. It turns a first SIGTERM into a drain, and SIGINT, a second SIGTERM
 * or the `stop` flag into a hard stop. It finally calls io_context::stop, which lets Run join its
 * threads. Teardown order matters: the budget and server outlive the io_context and transport, and
 * the worker pool is joined last.
 */
#include "autopatcher/AutopatchService.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "autopatcher/AutopatcherServer.h"
#include "autopatcher/FileVersionStore.h"
#include "autopatcher/Repository.h"
#include "autopatcher/ServerTransport.h"

namespace autopatcher {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors beyond the connections: listening socket, store files being read, logs.
constexpr std::size_t kSpareDescriptors = 64;

// Raises the open-files limit to what `connections` need; returns how many fit.
std::size_t RaiseDescriptorLimit(std::size_t connections, std::string& warning)
{
    // The soft limit is what the process may open now; the hard limit caps how far it can be
    // raised without privileges.
    rlimit limit{};
    // If the limit cannot be read, the caller's count is taken as it is and no warning is set.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return connections;
    const rlim_t wanted = static_cast<rlim_t>(connections + kSpareDescriptors);
    // Only the soft limit is raised, and never past the hard limit. The result of setrlimit is not
    // checked: the second getrlimit reads back what actually took effect.
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur >= wanted)
        return connections;
    // Example: a soft limit of 1000 with 2000 connections asked for wants 2064, so 1000 - 64 = 936
    // connections fit. A limit at or below 64 still allows 1.
    const std::size_t fit =
        limit.rlim_cur > kSpareDescriptors ? static_cast<std::size_t>(limit.rlim_cur) - kSpareDescriptors : 1;
    warning = "the open-files limit (" + std::to_string(limit.rlim_cur) + ") allows " + std::to_string(fit) +
              " connections, not " + std::to_string(connections);
    return fit;
}

// Reads the second field of /proc/self/statm (resident pages) and scales it by the page size. If
// the file cannot be read, both values stay 0 and 0 is returned.
std::uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The running server's stop logic and statistics, ticking on the io_context.
class Supervisor
{
public:
    // Keeps references to the options, the stop flag, the transport and the server, so each must
    // outlive the Supervisor; Run declares it after all of them.
    Supervisor(asio::io_context& io, const ServeOptions& options, const std::atomic<bool>& stop,
               ServerTransport& transport, AutopatcherServer& server)
        : m_io(io), m_options(options), m_stop(stop), m_transport(transport), m_server(server),
          m_strand(asio::make_strand(io)), m_timer(m_strand), m_signals(m_strand), m_lastStats(Clock::now())
    {
        if (options.handleSignals) {
            m_signals.add(SIGTERM);
            m_signals.add(SIGINT);
            WaitForSignal();
        }
        // The first tick runs here on the constructing thread; every later tick is scheduled
        // through the timer on the strand.
        Tick();
    }

private:
    void WaitForSignal()
    {
        // Re-armed after each signal so later signals are still caught. An error code, as after
        // the cancel in Tick, ends the chain.
        m_signals.async_wait([this](const asio::error_code& ec, int signal) {
            if (ec)
                return;
            // Only the first SIGTERM starts a drain. SIGINT, or SIGTERM while already draining,
            // stops at once.
            if (signal == SIGTERM && !m_draining)
                BeginStop();
            else
                StopNow();
            WaitForSignal();
        });
    }

    void BeginStop()
    {
        m_draining = true;
        m_deadline = Clock::now() + m_options.grace;
        m_transport.BeginStop();
        Say("stopping: no new connections; running transfers have " +
            std::to_string(m_options.grace.count() / 1000) + " s to finish");
    }

    void StopNow()
    {
        // Idempotent, since the stop flag, the drain deadline and signals can all reach here more
        // than once.
        if (m_stopping)
            return;
        m_stopping = true;
        // Replaces any drain deadline: after a hard stop, connections get two more seconds before
        // the io_context is stopped regardless.
        m_deadline = Clock::now() + std::chrono::seconds(2); // for the connections to close
        m_transport.StopNow();
    }

    void Tick()
    {
        const auto now = Clock::now();
        // Nothing wakes the Supervisor when the flag flips, so the 50 ms tick bounds how late it
        // is noticed.
        if (m_stop.load() && !m_stopping)
            StopNow();
        if (m_draining && !m_stopping && now >= m_deadline)
            StopNow();
        // The loop ends once no connection is left while draining or stopping, or when the hard
        // stop's two seconds run out. Cancelling the signal wait lets its handler return without
        // re-arming.
        if ((m_draining || m_stopping) &&
            (m_transport.Connections() == 0 || (m_stopping && now >= m_deadline))) {
            m_signals.cancel();
            m_io.stop();
            return;
        }
        // An interval of zero turns statistics off.
        if (m_options.statsInterval.count() > 0 && now - m_lastStats >= m_options.statsInterval)
            Stats(now);
        m_timer.expires_after(std::chrono::milliseconds(50));
        // An error means the timer was cancelled, and the tick chain then ends.
        m_timer.async_wait([this](const asio::error_code& ec) {
            if (!ec)
                Tick();
        });
    }

    void Stats(Clock::time_point now)
    {
        const std::uint64_t sent = m_transport.BytesSent();
        const double seconds = std::chrono::duration<double>(now - m_lastStats).count();
        // Average rate over the time since the last report. Example: 30000000 bytes sent over 10 s
        // gives bytes_per_second=3000000.
        const auto rate = static_cast<std::uint64_t>(static_cast<double>(sent - m_lastSent) / seconds);
        m_lastStats = now;
        m_lastSent = sent;
        if (m_options.statsLog)
            m_options.statsLog("stats connections=" + std::to_string(m_transport.Connections()) +
                               " sessions=" + std::to_string(m_server.Slots().Running()) +
                               " queued=" + std::to_string(m_server.Slots().Waiting()) +
                               " bytes_per_second=" + std::to_string(rate) +
                               " rss_mb=" + std::to_string(ResidentBytes() >> 20) +
                               " requests_held_mb=" + std::to_string(m_transport.RequestBytesHeld() >> 20));
    }

    void Say(const std::string& line)
    {
        if (m_options.log)
            m_options.log(line);
    }

    asio::io_context& m_io;
    const ServeOptions& m_options;
    const std::atomic<bool>& m_stop;
    ServerTransport& m_transport;
    AutopatcherServer& m_server;
    asio::strand<asio::io_context::executor_type> m_strand; // signals and ticks take turns
    asio::steady_timer m_timer;
    asio::signal_set m_signals;
    // Both flags only go from false to true. m_draining marks a SIGTERM drain; m_stopping marks
    // that StopNow has run.
    bool m_draining = false;
    bool m_stopping = false;
    // Holds the drain deadline first, then the hard stop's close deadline once StopNow runs.
    Clock::time_point m_deadline;
    Clock::time_point m_lastStats;
    std::uint64_t m_lastSent = 0;
};

} // namespace

platform::Status AutopatchService::Run(const ServeOptions& options, const std::atomic<bool>& stop)
{
    Repository repository;
    if (auto opened = repository.Open(options.repository, false); !opened)
        return opened;
    FileVersionStore store(repository);

    std::string warning;
    TransportLimits limits;
    // The connection cap may be lowered here to what the descriptor limit allows; the warning is
    // only logged and Run carries on.
    limits.maxConnections = RaiseDescriptorLimit(options.maxConnections, warning);
    limits.connection.idleTimeout = options.idleTimeout;
    limits.connection.stallTimeout = options.stallTimeout;
    limits.connection.maxRequestBytes = options.maxRequestBytes;
    if (!warning.empty() && options.log)
        options.log("warning: " + warning);

    ServerSettings settings;
    settings.maxUsers = options.maxUsers;
    settings.chunkBytes = options.chunkBytes;
    // The configured cap can never exceed kMaxListEntries.
    settings.maxListEntries = std::min(options.maxListEntries, kMaxListEntries);
    settings.log = options.log;
    settings.sessionLog = options.sessionLog;

    // Declared first, destroyed last: connections the io_context still holds when it goes
    // release their bytes into the budget and their slots into the server.
    RequestBudget budget(options.requestBudget);
    AutopatcherServer server(store, settings);
    asio::io_context io;
    // At least one worker thread, even when workerThreads is 0.
    asio::thread_pool workers(std::max(1u, options.workerThreads));
    ServerTransport transport(io, workers, store, server, budget, limits);
    // On a bind failure the worker pool is joined before the early return.
    if (auto listening = transport.Listen(options.host, options.port); !listening) {
        workers.join();
        return listening;
    }
    // Reported only after binding, so with port 0 the caller learns the port actually chosen.
    if (options.onListening)
        options.onListening(transport.Port());

    // Built only once the transport is listening. It starts ticking at once and is the only code
    // here that calls io.stop.
    Supervisor supervisor(io, options, stop, transport, server);
    // ioThreads 0 means one thread per hardware thread, at least one. The calling thread counts as
    // one of them, so threads - 1 extra threads are started.
    const unsigned threads =
        options.ioThreads != 0 ? options.ioThreads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> running;
    for (unsigned i = 1; i < threads; ++i)
        running.emplace_back([&io] { io.run(); });
    // Returns once the Supervisor has called io.stop.
    io.run();
    for (std::thread& t : running)
        t.join();
    // Connections still open after the io threads have joined are closed here.
    transport.CloseRemaining();
    // Store calls still running finish; what they post back is never run.
    workers.join();
    return {};
}

} // namespace autopatcher

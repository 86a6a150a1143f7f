/*
 * Watches over the server's shutdown and reports its statistics, using a 50 ms timer and an
 * optional signal set on one strand. The first SIGTERM begins a drain lasting the configured grace
 * time. Any other signal, a second SIGTERM, the external stop flag or the grace time running out
 * switches to an immediate stop, which allows 2 s for the connections to close. The io_context is
 * stopped once no connection is left or that 2 s is up.
 */
#include "autopatcher/server/ServiceSupervisor.h"

#include <csignal>
#include <fstream>

#include <unistd.h>

#include "autopatcher/server/AutopatcherServer.h"
#include "autopatcher/server/ServerTransport.h"

namespace autopatcher {

namespace {

// The second field of /proc/self/statm is resident pages, multiplied here by the page size; an
// unreadable file yields 0.
std::uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

ServiceSupervisor::ServiceSupervisor(asio::io_context& io, const ServeOptions& options,
                                     const std::atomic<bool>& stop, ServerTransport& transport,
                                     AutopatcherServer& server)
    : m_io(io), m_options(options), m_stop(stop), m_transport(transport), m_server(server),
      m_strand(asio::make_strand(io)), m_timer(m_strand), m_signals(m_strand), m_lastStats(Clock::now())
{
    // Tick runs even without signal handling, so the stop flag and the stats still work.
    if (options.handleSignals) {
        m_signals.add(SIGTERM);
        m_signals.add(SIGINT);
        WaitForSignal();
    }
    Tick();
}

void ServiceSupervisor::WaitForSignal()
{
    m_signals.async_wait([this](const asio::error_code& ec, int signal) {
        if (ec)
            return;
        // SIGINT, and a SIGTERM arriving during a drain, go straight to StopNow. Re-arming keeps
        // later signals handled until Tick cancels the set.
        if (signal == SIGTERM && !m_draining)
            BeginStop();
        else
            StopNow();
        WaitForSignal();
    });
}

void ServiceSupervisor::BeginStop()
{
    m_draining = true;
    m_deadline = Clock::now() + m_options.limits.grace;
    m_transport.BeginStop();
    // Whole seconds by integer division: a grace of 1500 ms is reported as 1 s.
    Say("stopping: no new connections; running transfers have " +
        std::to_string(m_options.limits.grace.count() / 1000) + " s to finish");
}

void ServiceSupervisor::StopNow()
{
    // Repeated stop requests do not push the 2 s deadline further out.
    if (m_stopping)
        return;
    m_stopping = true;
    m_deadline = Clock::now() + std::chrono::seconds(2); // for the connections to close
    m_transport.StopNow();
}

void ServiceSupervisor::Tick()
{
    const auto now = Clock::now();
    if (m_stop.load() && !m_stopping)
        StopNow();
    if (m_draining && !m_stopping && now >= m_deadline)
        StopNow();
    // The io_context is stopped only while draining or stopping. During a drain, the grace
    // deadline has already turned into StopNow above.
    if ((m_draining || m_stopping) && (m_transport.Connections() == 0 || (m_stopping && now >= m_deadline))) {
        m_signals.cancel();
        m_io.stop();
        return;
    }
    if (m_options.statsInterval.count() > 0 && now - m_lastStats >= m_options.statsInterval)
        Stats(now);
    m_timer.expires_after(std::chrono::milliseconds(50));
    m_timer.async_wait([this](const asio::error_code& ec) {
        if (!ec)
            Tick();
    });
}

void ServiceSupervisor::Stats(Clock::time_point now)
{
    const std::uint64_t sent = m_transport.BytesSent();
    const double seconds = std::chrono::duration<double>(now - m_lastStats).count();
    // The elapsed time is at least statsInterval, which is positive, so this never divides by
    // zero. For example, 10 MiB sent over 2 s gives 5242880 bytes per second.
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(sent - m_lastSent) / seconds);
    m_lastStats = now;
    m_lastSent = sent;
    // The stats baseline moves forward even when no sink is set.
    if (m_options.logs.stats)
        m_options.logs.stats("stats connections=" + std::to_string(m_transport.Connections()) +
                             " sessions=" + std::to_string(m_server.Slots().Running()) +
                             " queued=" + std::to_string(m_server.Slots().Waiting()) + " bytes_per_second=" +
                             std::to_string(rate) + " rss_mb=" + std::to_string(ResidentBytes() >> 20) +
                             " requests_held_mb=" + std::to_string(m_transport.RequestBytesHeld() >> 20));
}

void ServiceSupervisor::Say(const std::string& line)
{
    if (m_options.logs.events)
        m_options.logs.events(line);
}

} // namespace autopatcher

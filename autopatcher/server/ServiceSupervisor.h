#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "autopatcher/server/AutopatchService.h"

namespace autopatcher {

class AutopatcherServer;
class ServerTransport;

// The running server's stop and its statistics: watches the stop flag and the signals (SIGTERM
// once: stop gracefully within the grace period; again, or SIGINT: at once), stops the
// io_context when the last connection has gone, and writes a statistics line now and then.
class ServiceSupervisor
{
public:
    ServiceSupervisor(asio::io_context& io, const ServeOptions& options, const std::atomic<bool>& stop,
                      ServerTransport& transport, AutopatcherServer& server);

private:
    using Clock = std::chrono::steady_clock;

    void WaitForSignal();
    void BeginStop();
    void StopNow();
    void Tick();
    void Stats(Clock::time_point now);
    void Say(const std::string& line);

    asio::io_context& m_io;
    const ServeOptions& m_options;
    const std::atomic<bool>& m_stop;
    ServerTransport& m_transport;
    AutopatcherServer& m_server;
    asio::strand<asio::io_context::executor_type> m_strand; // signals and ticks take turns
    asio::steady_timer m_timer;
    asio::signal_set m_signals;
    bool m_draining = false;
    bool m_stopping = false;
    Clock::time_point m_deadline;
    Clock::time_point m_lastStats;
    std::uint64_t m_lastSent = 0;
};

} // namespace autopatcher

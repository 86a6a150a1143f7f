#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "autopatcher/server/ConnectionFactory.h"
#include "autopatcher/server/RequestBudget.h"
#include "autopatcher/server/ServerConnection.h"
#include "autopatcher/server/ServerLimits.h"
#include "platform/Result.h"

namespace autopatcher {

class PayloadSource;

// The server's listening socket and its connections, on an io_context that a few threads run:
// accepts, refuses past the maximum, sweeps time-outs, and stops (at once, or letting running
// transfers finish).
class ServerTransport
{
public:
    // The budget outlives the io_context: connections it still holds release into it.
    ServerTransport(asio::io_context& io, asio::thread_pool& workers, PayloadSource& payloads,
                    ConnectionFactory& factory, RequestBudget& budget, const TransportLimits& limits);
    ~ServerTransport();

    // host: dotted IPv4 address; port 0 picks a free port.
    platform::Status Listen(const std::string& host, unsigned short port);
    unsigned short Port() const { return m_port; }

    // Stops accepting; connections close as their transfers end (see ServerConnection).
    void BeginStop();
    // Closes every connection now.
    void StopNow();
    // Once no thread runs the io_context any more: closes what is still open, on the caller's
    // thread, so nothing outlives the io_context holding a socket.
    void CloseRemaining();

    std::size_t Connections() const;
    std::uint64_t BytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }
    std::uint64_t RequestBytesHeld() const { return m_budget.Used(); }

private:
    void Accept();
    void OnAccepted(asio::ip::tcp::socket socket);
    void Sweep();
    void Forget(ServerConnection& connection);
    // Accepts no connection any more; the ones open now.
    std::vector<std::shared_ptr<ServerConnection>> StopAndList();

    asio::io_context& m_io;
    asio::thread_pool& m_workers;
    PayloadSource& m_payloads;
    ConnectionFactory& m_factory;
    const TransportLimits m_limits;
    // The acceptor, the timers and the stop requests take turns on one strand.
    asio::strand<asio::io_context::executor_type> m_strand;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_sweepTimer;
    asio::steady_timer m_acceptRetry;
    RequestBudget& m_budget;
    BufferPool m_pieces;
    std::atomic<std::uint64_t> m_bytesSent{0};
    unsigned short m_port = 0;

    mutable std::mutex m_mutex; // guards m_connections and m_draining
    std::unordered_map<ServerConnection*, std::shared_ptr<ServerConnection>> m_connections;
    bool m_draining = false;
    bool m_stopped = false;
};

} // namespace autopatcher

/*
 * Listens on one IPv4 address and accepts connections on the transport's strand, giving each
 * accepted socket a strand of its own. Each open connection is owned by a shared_ptr in a map
 * keyed by its raw pointer, from acceptance until its close callback calls Forget. A sweep timer
 * on the same strand ticks every connection with the time and the drain flag. BeginStop only stops
 * accepting and sets draining; StopNow also ends the sweep and closes each connection on its
 * strand; CloseRemaining closes them on the caller's thread once the io_context no longer runs.
 * The mutex is needed because Forget runs on the connections' strands.
 */
#include "autopatcher/server/ServerTransport.h"

#include <algorithm>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/strand.hpp>

namespace autopatcher {

namespace {

// Payload pieces kept for reuse by all connections together.
constexpr std::size_t kSparePieces = 64;

// Time-outs are checked this often: a quarter of the shorter, within bounds.
std::chrono::milliseconds SweepInterval(const ConnectionLimits& limits)
{
    // With the defaults (30000 and 60000 ms) a quarter of the shorter is 7500 ms, clamped to 1000;
    // a shortest of 40 ms gives 10, raised to 20.
    const auto shortest = std::min(limits.idleTimeout, limits.stallTimeout);
    return std::clamp(shortest / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
}

} // namespace

// The acceptor and both timers are built on m_strand, so their handlers never run at once. Each
// connection is handed a reference into this object's own copy of the limits.
ServerTransport::ServerTransport(asio::io_context& io, asio::thread_pool& workers, PayloadSource& payloads,
                                 ConnectionFactory& factory, RequestBudget& budget,
                                 const TransportLimits& limits)
    : m_io(io), m_workers(workers), m_payloads(payloads), m_factory(factory), m_limits(limits),
      m_strand(asio::make_strand(io)), m_acceptor(m_strand), m_sweepTimer(m_strand), m_acceptRetry(m_strand),
      m_budget(budget), m_pieces(limits.connection.pieceBytes, kSparePieces)
{
}

ServerTransport::~ServerTransport() = default;

// The steps run in order and stop at the first error, whose message goes into the returned
// failure.
platform::Status ServerTransport::Listen(const std::string& host, unsigned short port)
{
    asio::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, ec);
    if (ec)
        return platform::Fail("not an IPv4 address: " + host);
    const asio::ip::tcp::endpoint endpoint(address, port);
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return platform::Fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    // Reads the bound port back, so a request for port 0 reports the port the kernel chose.
    m_port = m_acceptor.local_endpoint(ec).port();
    Accept();
    Sweep();
    return {};
}

void ServerTransport::Accept()
{
    // The handler runs on m_strand. Each new socket gets a fresh strand, so a connection never
    // shares one with the acceptor or with other connections.
    m_acceptor.async_accept(asio::make_strand(m_io),
                            [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
                                // Closing the acceptor in BeginStop or StopNow ends the accept
                                // loop here.
                                if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
                                    return;
                                if (ec) {
                                    // Out of descriptors, most likely: wait a moment rather than spin on the
                                    // error.
                                    m_acceptRetry.expires_after(std::chrono::milliseconds(100));
                                    // BeginStop and StopNow cancel this timer, so a pending retry
                                    // does not start accepting again.
                                    m_acceptRetry.async_wait([this](const asio::error_code& waited) {
                                        if (!waited)
                                            Accept();
                                    });
                                    return;
                                }
                                OnAccepted(std::move(socket));
                                Accept();
                            });
}

void ServerTransport::OnAccepted(asio::ip::tcp::socket socket)
{
    std::shared_ptr<ServerConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stopped is checked under the lock, so a socket accepted after StopAndList is refused
        // rather than left unlisted. Registering before Start lets the close callback find the
        // entry.
        if (!m_stopped && m_connections.size() < m_limits.maxConnections) {
            connection =
                std::make_shared<ServerConnection>(std::move(socket), m_workers, m_payloads, m_budget,
                                                   m_pieces, m_limits.connection, m_bytesSent);
            m_connections.emplace(connection.get(), connection);
        }
    }
    if (!connection) {
        // Full: closed at once, so the client knows instead of waiting.
        asio::error_code ec;
        // The peer's address is read before the close, falling back to "unknown" when it can't be
        // read.
        const auto peer = socket.remote_endpoint(ec);
        const std::string address =
            ec ? "unknown" : peer.address().to_string() + ":" + std::to_string(peer.port());
        socket.close(ec);
        m_factory.Refused(address);
        return;
    }
    connection->Start(m_factory.Accepted(*connection), [this](ServerConnection& closed) { Forget(closed); });
}

void ServerTransport::Forget(ServerConnection& connection)
{
    // Declared before the lock so that it is destroyed after the lock is released; if this was the
    // last reference, the connection's destructor runs outside the mutex.
    std::shared_ptr<ServerConnection> last; // released outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(&connection);
    // An entry that is already gone is left alone.
    if (it == m_connections.end())
        return;
    last = std::move(it->second);
    m_connections.erase(it);
}

void ServerTransport::Sweep()
{
    // Shared pointers are copied under the lock and ticked outside it, so a connection stays alive
    // through its Tick even if Forget removes it meanwhile.
    std::vector<std::shared_ptr<ServerConnection>> all;
    bool draining = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        draining = m_draining;
        all.reserve(m_connections.size());
        for (const auto& [raw, connection] : m_connections)
            all.push_back(connection);
    }
    const auto now = ServerConnection::Clock::now();
    for (const auto& connection : all)
        connection->Tick(now, draining);
    m_sweepTimer.expires_after(SweepInterval(m_limits.connection));
    // StopNow cancels this timer, which ends the loop.
    m_sweepTimer.async_wait([this](const asio::error_code& ec) {
        if (!ec)
            Sweep();
    });
}

void ServerTransport::BeginStop()
{
    // Posted because the acceptor and the retry timer belong to m_strand. The sweep keeps running,
    // now passing draining=true, so connections decide for themselves when to close.
    asio::post(m_strand, [this] {
        asio::error_code ec;
        m_acceptor.close(ec);
        m_acceptRetry.cancel();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining = true;
    });
}

void ServerTransport::StopNow()
{
    // Each Close is posted through the connection's own Post so that it runs on that connection's
    // strand; the captured shared_ptr keeps the connection alive until then.
    asio::post(m_strand, [this] {
        asio::error_code ec;
        m_acceptor.close(ec);
        m_acceptRetry.cancel();
        m_sweepTimer.cancel();
        for (const auto& connection : StopAndList())
            connection->Post([connection] { connection->Close(SessionEnd::Restart); });
    });
}

void ServerTransport::CloseRemaining()
{
    // Calls Close directly because nothing runs the io_context that could carry out a posted
    // close.
    for (const auto& connection : StopAndList())
        connection->Close(SessionEnd::Restart);
}

std::vector<std::shared_ptr<ServerConnection>> ServerTransport::StopAndList()
{
    std::vector<std::shared_ptr<ServerConnection>> all;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting m_stopped ends the sweep and makes OnAccepted refuse every later socket.
    m_stopped = true;
    for (const auto& [raw, connection] : m_connections)
        all.push_back(connection);
    return all;
}

std::size_t ServerTransport::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

} // namespace autopatcher

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <sys/types.h>

#include "autopatcher/server/ConnectionHandler.h"
#include "autopatcher/server/OutputQueue.h"
#include "autopatcher/server/RequestFrameReader.h"
#include "autopatcher/server/ServerLimits.h"
#include "autopatcher/support/UniqueFd.h"

namespace autopatcher {

class VersionStore;

// One client's TCP connection: messages in through a RequestFrameReader, out through an OutputQueue
// whose payloads are read from the store on the worker pool as the socket drains. Everything
// runs on the connection's strand; a slow or silent client holds only its own bounded buffers.
class ServerConnection : public std::enable_shared_from_this<ServerConnection>
{
public:
    using Clock = std::chrono::steady_clock;

    ServerConnection(asio::ip::tcp::socket socket, asio::thread_pool& workers, VersionStore& store,
                     RequestBudget& budget, BufferPool& pieces, const ConnectionLimits& limits,
                     std::atomic<std::uint64_t>& serverBytesSent);
    ~ServerConnection();

    const std::string& Address() const { return m_address; }
    // Starts reading; `closed` is told once when the connection ends (on the strand).
    void Start(std::unique_ptr<ConnectionHandler> handler, std::function<void(ServerConnection&)> closed);

    // On the strand only.
    void Send(OutgoingMessage message);
    // While held, no further message is handed over: the handler is busy with the last one.
    void HoldInput(bool hold);
    // Runs `work` on the worker pool, then `then` on the strand unless the connection closed.
    void Offload(std::function<void()> work, std::function<void()> then);
    void Close(SessionEnd end, const std::string& why = {});
    // Once everything queued has gone out: half-close, and close when the client does (or the
    // linger time is up).
    void CloseWhenSent(SessionEnd end);
    bool Closed() const { return m_closed; }
    std::uint64_t BytesSent() const { return m_bytesSent; }
    Clock::time_point Opened() const { return m_opened; }

    // Any thread: runs `work` on the strand, even after the connection closed.
    void Post(std::function<void()> work);
    // Any thread: time-outs and the server's stop are checked on the strand.
    void Tick(Clock::time_point now, bool draining);

private:
    void WaitForInput();
    // Waits for the socket to be ready for `what`, with `*pending` set meanwhile, then calls
    // `then`; a closed connection does nothing more, an error is the peer gone.
    void WaitOnSocket(asio::socket_base::wait_type what, bool ServerConnection::*pending,
                      void (ServerConnection::*then)());
    void OnReadable();
    void TakeMessages();
    void Pump();
    void OnWritten(std::size_t bytes);
    void Account(std::size_t bytes);
    void ReadAhead();
    void OpenFile(const std::string& content);
    void SendFile();
    void OnFileSent(ssize_t sent, int err);
    void ReleaseSocket();
    void OnContentRead(const platform::Status& read, std::shared_ptr<std::vector<Bytes>> pieces);
    void PeerGone();
    void CheckTimeouts(Clock::time_point now, bool draining);
    // Bytes sent and not yet acknowledged by the client's side of TCP.
    std::size_t KernelQueued() const;

    asio::ip::tcp::socket m_socket;
    asio::thread_pool& m_workers;
    VersionStore& m_store;
    BufferPool& m_pieces;
    const ConnectionLimits& m_limits;
    std::atomic<std::uint64_t>& m_serverBytesSent;
    std::string m_address;
    RequestFrameReader m_frames;
    OutputQueue m_output;
    std::deque<Bytes> m_inbox; // whole messages not yet handed over
    std::unique_ptr<ConnectionHandler> m_handler;
    std::function<void(ServerConnection&)> m_onClosed;

    bool m_inputHeld = false;
    bool m_waitingForInput = false;
    bool m_writing = false;
    bool m_closed = false;
    bool m_closeWhenSent = false;
    bool m_halfClosed = false;
    SessionEnd m_closeEnd = SessionEnd::Finished;
    Clock::time_point m_opened;
    Clock::time_point m_lastMessage;  // last complete message from the client
    Clock::time_point m_lastProgress; // last byte the client took, or the start of a write
    Clock::time_point m_halfClosedAt;
    Clock::time_point m_drainedAt;  // last seen with bytes not yet taken by the client
    std::size_t m_kernelQueued = 0; // at the last check
    bool m_sentSinceCheck = false;
    // The store's file of the front payload, sent by the kernel (none: read it instead).
    UniqueFd m_file;
    std::string m_fileContent; // the content m_file was opened for
    bool m_opening = false;
    bool m_sendingFile = false; // a worker is in sendfile on the socket
    std::uint64_t m_bytesSent = 0;
};

} // namespace autopatcher

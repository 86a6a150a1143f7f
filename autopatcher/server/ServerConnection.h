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
#include "autopatcher/server/ConnectionRules.h"
#include "autopatcher/server/OutputQueue.h"
#include "autopatcher/server/RequestFrameReader.h"
#include "autopatcher/server/ServerLimits.h"
#include "autopatcher/support/UniqueFd.h"

namespace autopatcher {

class PayloadSource;

// One client's TCP connection: messages in through a RequestFrameReader, out through an OutputQueue
// whose payloads are read from their source on the worker pool as the socket drains. Everything
// runs on the connection's strand; a slow or silent client holds only its own bounded buffers.
// When to give up on the client is for its ConnectionRules to say.
class ServerConnection : public std::enable_shared_from_this<ServerConnection>
{
public:
    using Clock = std::chrono::steady_clock;

    ServerConnection(asio::ip::tcp::socket socket, asio::thread_pool& workers, PayloadSource& payloads,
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
    bool Closed() const { return m_phase == ConnectionPhase::Closed; }
    std::uint64_t BytesSent() const { return m_bytesSent; }
    Clock::time_point Opened() const { return m_opened; }

    // Any thread: runs `work` on the strand, even after the connection closed.
    void Post(std::function<void()> work);
    // Any thread: time-outs and the server's stop are checked on the strand.
    void Tick(Clock::time_point now, bool draining);

private:
    // What the writer is doing; one thing at a time.
    enum class Writer
    {
        Idle,
        Writing,          // bytes from memory in an asynchronous write
        SendingFile,      // a worker in sendfile on the socket, which stays open until it is back
        WaitingForSocket, // the socket took nothing: until it is writable again
    };

    void WaitForInput();
    // After a wait on the socket: whether to go on (an error is the peer gone).
    bool Waited(const asio::error_code& ec);
    void OnReadable();
    void TakeMessages();
    void Pump();
    void WriteReady();
    void FeedPayload();
    void HalfCloseWhenSent();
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
    ConnectionRules::Facts GatherFacts(Clock::time_point now, bool draining) const;
    // Bytes sent and not yet acknowledged by the client's side of TCP.
    std::size_t KernelQueued() const;

    asio::ip::tcp::socket m_socket;
    asio::thread_pool& m_workers;
    PayloadSource& m_payloads;
    BufferPool& m_pieces;
    const ConnectionLimits& m_limits;
    std::atomic<std::uint64_t>& m_serverBytesSent;
    std::string m_address;
    RequestFrameReader m_frames;
    OutputQueue m_output;
    std::deque<Bytes> m_inbox; // whole messages not yet handed over
    std::unique_ptr<ConnectionHandler> m_handler;
    std::function<void(ServerConnection&)> m_onClosed;

    ConnectionPhase m_phase = ConnectionPhase::Open;
    SessionEnd m_closeEnd = SessionEnd::Finished; // once Closing: how the session ends
    Writer m_writer = Writer::Idle;
    bool m_inputHeld = false;       // the handler's say: no message handed over
    bool m_waitingForInput = false; // a wait for the socket to be readable is under way
    Clock::time_point m_opened;
    ConnectionRules m_rules;
    // The source's file of the front payload, sent by the kernel (none: read it instead).
    UniqueFd m_file;
    std::string m_fileContent; // the content m_file was opened for
    bool m_opening = false;    // a worker is opening the file
    std::uint64_t m_bytesSent = 0;
};

} // namespace autopatcher

#include "autopatcher/server/ServerConnection.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

#include "autopatcher/repository/PayloadSource.h"

namespace autopatcher {

namespace {

// sendfile to a socket the client has closed raises SIGPIPE (it takes no MSG_NOSIGNAL), which
// would end a process that has not chosen to ignore it. Blocked on this thread for the call and
// taken back if raised (also by a call that sent some bytes before the reset), it leaves only
// the error.
ssize_t SendFileQuietly(int socket, int file, off_t& offset, std::size_t length, int& err)
{
    sigset_t pipe;
    sigset_t before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    const ssize_t sent = ::sendfile(socket, file, &offset, length);
    err = sent < 0 ? errno : 0;
    sigset_t pending;
    if (!sigismember(&before, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return sent;
}

// Buffers handed to one writev; the kernel takes up to 1024.
constexpr std::size_t kGatherBuffers = 64;
// Payloads up to this size are read into memory, many at a time, and go out in gathered writes;
// larger ones are passed on by the kernel from their file.
constexpr std::uint32_t kReadWholeUpTo = 64u << 10;
// Reads from the socket in one turn of a connection before others get theirs.
constexpr int kReadsPerTurn = 4;

std::string AddressOf(const asio::ip::tcp::socket& socket)
{
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return "unknown";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

} // namespace

ServerConnection::ServerConnection(asio::ip::tcp::socket socket, asio::thread_pool& workers,
                                   PayloadSource& payloads, RequestBudget& budget, BufferPool& pieces,
                                   const ConnectionLimits& limits,
                                   std::atomic<std::uint64_t>& serverBytesSent)
    : m_socket(std::move(socket)), m_workers(workers), m_payloads(payloads), m_pieces(pieces),
      m_limits(limits), m_serverBytesSent(serverBytesSent), m_address(AddressOf(m_socket)),
      m_frames(budget, limits.maxRequestBytes), m_output(limits.pieceBytes, &pieces), m_opened(Clock::now()),
      m_rules(limits, m_opened)
{
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::Start(std::unique_ptr<ConnectionHandler> handler,
                             std::function<void(ServerConnection&)> closed)
{
    m_handler = std::move(handler);
    m_onClosed = std::move(closed);
    asio::error_code ec;
    m_socket.non_blocking(true, ec);
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    Post([self = shared_from_this()] { self->WaitForInput(); });
}

void ServerConnection::Post(std::function<void()> work)
{
    asio::post(m_socket.get_executor(), [self = shared_from_this(), work = std::move(work)] { work(); });
}

void ServerConnection::Tick(Clock::time_point now, bool draining)
{
    Post([self = shared_from_this(), now, draining] { self->CheckTimeouts(now, draining); });
}

void ServerConnection::WaitForInput()
{
    // Nothing more is read while a message waits to be handled or much waits to go out: the
    // client's next requests stay in its socket, not in our memory.
    if (m_phase == ConnectionPhase::Closed || m_waitingForInput || m_inputHeld || !m_inbox.empty() ||
        m_output.BytesInMemory() > m_limits.holdInputAboveBytes)
        return;
    m_waitingForInput = true;
    m_socket.async_wait(asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const asio::error_code& ec) {
                            self->m_waitingForInput = false;
                            if (self->Waited(ec))
                                self->OnReadable();
                        });
}

bool ServerConnection::Waited(const asio::error_code& ec)
{
    if (m_phase == ConnectionPhase::Closed)
        return false;
    if (ec) {
        PeerGone();
        return false;
    }
    return true;
}

void ServerConnection::OnReadable()
{
    // One buffer per I/O thread: an idle connection holds no read buffer of its own.
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        asio::error_code ec;
        const std::size_t got = m_socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec || got == 0) {
            PeerGone();
            return;
        }
        if (m_phase == ConnectionPhase::HalfClosed)
            continue; // closing: what the client still says is of no use
        const RequestFrameReader::Outcome outcome =
            m_frames.Feed(ByteView(buffer.data(), got), [this](Bytes&& message) {
                m_rules.MessageReceived(Clock::now());
                m_inbox.push_back(std::move(message));
            });
        if (outcome == RequestFrameReader::Outcome::TooLarge) {
            Close(SessionEnd::Error,
                  "request larger than " + std::to_string(m_limits.maxRequestBytes) + " bytes");
            return;
        }
        if (outcome == RequestFrameReader::Outcome::OverBudget) {
            Close(SessionEnd::Error, "partly received requests exceed the server's budget");
            return;
        }
        TakeMessages();
        if (m_phase == ConnectionPhase::Closed || m_inputHeld || !m_inbox.empty())
            return; // resumed by HoldInput(false)
    }
    WaitForInput();
}

void ServerConnection::TakeMessages()
{
    while (m_phase != ConnectionPhase::Closed && !m_inputHeld && !m_inbox.empty()) {
        Bytes message = std::move(m_inbox.front());
        m_inbox.pop_front();
        m_handler->OnMessage(std::move(message));
    }
}

void ServerConnection::HoldInput(bool hold)
{
    m_inputHeld = hold;
    if (hold || m_phase == ConnectionPhase::Closed)
        return;
    TakeMessages();
    WaitForInput();
}

void ServerConnection::Send(OutgoingMessage message)
{
    if (m_phase != ConnectionPhase::Open)
        return;
    m_output.Push(std::move(message));
    Pump();
}

void ServerConnection::Offload(std::function<void()> work, std::function<void()> then)
{
    asio::post(m_workers,
               [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
                   work();
                   asio::post(self->m_socket.get_executor(), [self, then = std::move(then)] {
                       if (!self->Closed())
                           then();
                   });
               });
}

void ServerConnection::Pump()
{
    if (m_phase == ConnectionPhase::Closed)
        return;
    WriteReady();
    FeedPayload();
    HalfCloseWhenSent();
}

void ServerConnection::WriteReady()
{
    if (m_writer != Writer::Idle)
        return;
    std::vector<ByteView> ready;
    m_output.Ready(ready, kGatherBuffers);
    if (ready.empty())
        return;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(ready.size());
    for (ByteView v : ready)
        buffers.emplace_back(v.data(), v.size());
    m_writer = Writer::Writing;
    m_rules.WriteStarted(Clock::now());
    m_socket.async_write_some(buffers,
                              [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                                  self->m_writer = Writer::Idle;
                                  if (self->Waited(ec))
                                      self->OnWritten(bytes);
                              });
}

void ServerConnection::FeedPayload()
{
    // The payload the front message waits for: from its file by the kernel when the source keeps
    // one, otherwise read ahead in pieces.
    const std::string* content = m_output.FrontContent();
    if (!content)
        return;
    if (m_output.FrontPayloadLeft() <= kReadWholeUpTo)
        ReadAhead(); // small: read with those behind it, sent many to a write
    else if (*content != m_fileContent)
        OpenFile(*content);
    else if (m_file.IsOpen())
        SendFile();
    else
        ReadAhead();
}

void ServerConnection::HalfCloseWhenSent()
{
    if (m_phase != ConnectionPhase::Closing || m_writer != Writer::Idle || !m_output.Empty())
        return;
    asio::error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    m_phase = ConnectionPhase::HalfClosed;
    m_rules.HalfClosed(Clock::now());
    WaitForInput();
}

void ServerConnection::ReadAhead()
{
    std::vector<ContentRead> reads = m_output.NextReads(m_limits.readAheadBytes, kReadWholeUpTo);
    if (reads.empty())
        return;
    auto pieces = std::make_shared<std::vector<Bytes>>(reads.size());
    auto status = std::make_shared<platform::Status>();
    Offload(
        [this, pieces, status, reads = std::move(reads)] {
            for (std::size_t i = 0; i < reads.size() && *status; ++i) {
                (*pieces)[i] = m_pieces.Take(reads[i].length);
                *status =
                    m_payloads.Read(reads[i].content, reads[i].offset, std::span<std::uint8_t>((*pieces)[i]));
            }
        },
        [this, pieces, status] { OnContentRead(*status, pieces); });
}

void ServerConnection::OpenFile(const std::string& content)
{
    if (m_opening)
        return;
    m_opening = true;
    // Closed with the last holder if the connection goes before it is taken.
    auto opened = std::make_shared<UniqueFd>();
    Offload(
        [this, opened, content] {
            if (auto fd = m_payloads.OpenFile(content))
                *opened = UniqueFd(fd.Value());
        },
        [this, opened, content] {
            m_opening = false;
            // The socket is non-blocking since Start: a worker's sendfile returns at once when
            // the client's window is full and never waits on a slow client.
            m_file = std::move(*opened);
            m_fileContent = content;
            Pump();
        });
}

void ServerConnection::SendFile()
{
    std::optional<ContentRead> due = m_writer != Writer::Idle ? std::nullopt : m_output.PayloadDue();
    if (!due)
        return;
    m_writer = Writer::SendingFile;
    m_rules.WriteStarted(Clock::now());
    // On a worker: a page not in the cache is read from disk on the way. The connection keeps
    // its socket open until the call is back (Close waits for it).
    asio::post(m_workers, [self = shared_from_this(), socket = m_socket.native_handle(), file = m_file.Get(),
                           offset = static_cast<off_t>(due->offset), length = due->length]() mutable {
        int err = 0;
        const ssize_t sent = SendFileQuietly(socket, file, offset, length, err);
        asio::post(self->m_socket.get_executor(), [self, sent, err] { self->OnFileSent(sent, err); });
    });
}

void ServerConnection::OnFileSent(ssize_t sent, int err)
{
    m_writer = Writer::Idle;
    if (m_phase == ConnectionPhase::Closed) {
        ReleaseSocket();
        return;
    }
    if (sent > 0) {
        m_output.PayloadSent(static_cast<std::uint32_t>(sent));
        Account(static_cast<std::size_t>(sent));
        Pump();
        WaitForInput();
        return;
    }
    if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
        // Writing waits until the socket takes more.
        m_writer = Writer::WaitingForSocket;
        m_socket.async_wait(asio::ip::tcp::socket::wait_write,
                            [self = shared_from_this()](const asio::error_code& ec) {
                                self->m_writer = Writer::Idle;
                                if (self->Waited(ec))
                                    self->Pump();
                            });
        return;
    }
    if (sent == 0) {
        // A damaged store: the file ends before the payload its index promised.
        Close(SessionEnd::Error, "a stored file is shorter than its index says");
        return;
    }
    PeerGone();
}

void ServerConnection::Account(std::size_t bytes)
{
    m_bytesSent += bytes;
    m_serverBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    m_rules.Sent(bytes, Clock::now());
}

void ServerConnection::OnWritten(std::size_t bytes)
{
    m_output.Consume(bytes);
    Account(bytes);
    Pump();
    WaitForInput(); // output may have fallen below the mark that holds input back
}

void ServerConnection::OnContentRead(const platform::Status& read, std::shared_ptr<std::vector<Bytes>> pieces)
{
    if (!read) {
        // A damaged store: end the connection rather than send wrong bytes.
        Close(SessionEnd::Error, read.Message());
        return;
    }
    m_output.ReadsDone(std::move(*pieces));
    Pump();
}

void ServerConnection::PeerGone()
{
    if (m_phase == ConnectionPhase::HalfClosed) {
        Close(m_closeEnd);
        return;
    }
    const bool owed = !m_output.Empty() || m_handler->Transferring() || m_handler->WaitingOnServer();
    Close(owed ? SessionEnd::Error : SessionEnd::Finished, owed ? "the client left mid-transfer" : "");
}

void ServerConnection::CloseWhenSent(SessionEnd end)
{
    if (m_phase != ConnectionPhase::Open)
        return;
    m_phase = ConnectionPhase::Closing;
    m_closeEnd = end;
    Pump();
}

void ServerConnection::Close(SessionEnd end, const std::string& why)
{
    if (m_phase == ConnectionPhase::Closed)
        return;
    m_phase = ConnectionPhase::Closed;
    if (m_writer != Writer::SendingFile)
        ReleaseSocket(); // otherwise once the worker's call is back
    m_inbox.clear();
    m_output.Clear();
    m_handler->OnClosed(end, why);
    if (m_onClosed)
        m_onClosed(*this);
}

std::size_t ServerConnection::KernelQueued() const
{
    int queued = 0;
    if (::ioctl(const_cast<asio::ip::tcp::socket&>(m_socket).native_handle(), SIOCOUTQ, &queued) != 0 ||
        queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

void ServerConnection::ReleaseSocket()
{
    asio::error_code ec;
    m_socket.close(ec);
    m_file = UniqueFd();
}

void ServerConnection::CheckTimeouts(Clock::time_point now, bool draining)
{
    if (m_phase == ConnectionPhase::Closed)
        return;
    switch (m_rules.Check(GatherFacts(now, draining))) {
    case ConnectionRules::Verdict::Keep:
        return;
    case ConnectionRules::Verdict::CloseStalled:
        Close(SessionEnd::Stalled,
              "the client took no byte for " + std::to_string(m_limits.stallTimeout.count() / 1000) + " s");
        return;
    case ConnectionRules::Verdict::CloseIdle:
        Close(SessionEnd::Idle,
              "no request for " + std::to_string(m_limits.idleTimeout.count() / 1000) + " s");
        return;
    case ConnectionRules::Verdict::SayGoodbye:
        CloseWhenSent(SessionEnd::Restart);
        return;
    case ConnectionRules::Verdict::LingerOver:
        Close(m_closeEnd);
        return;
    }
}

ConnectionRules::Facts ServerConnection::GatherFacts(Clock::time_point now, bool draining) const
{
    ConnectionRules::Facts facts;
    facts.now = now;
    facts.phase = m_phase;
    facts.writing = m_writer != Writer::Idle;
    facts.stagedBytes = m_output.StagedBytes();
    facts.kernelQueued = m_rules.AsksKernelQueue(m_phase) ? KernelQueued() : 0;
    facts.outputQueued = !m_output.Empty();
    facts.messagesUnhandled = !m_inbox.empty();
    facts.transferring = m_handler->Transferring();
    facts.waitingOnServer = m_handler->WaitingOnServer();
    facts.draining = draining;
    return facts;
}

} // namespace autopatcher

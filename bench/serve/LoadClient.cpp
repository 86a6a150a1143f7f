// Load for `autopatch serve`: many clients from one process speaking the protocol with our codec.
// Fetchers ask for every file of an application, acknowledge each push and count the bytes
// (discarding them); the abusive roles hold connections the way careless and hostile clients do:
// idle (connect, say nothing), stalled (ask for everything, read nothing) and partial (send part
// of a large request, then nothing). Prints one summary line; exit status 1 if a fetch failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <sys/resource.h>

#include "autopatcher/wire/AutopatcherMessages.h"

namespace {

using namespace autopatcher;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Prefixes the message with its length as 4 big-endian bytes; e.g. 300 bytes give 00 00 01 2C.
Bytes Framed(const Bytes& message)
{
    const auto n = static_cast<std::uint32_t>(message.size());
    Bytes out(4 + message.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

struct Options
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string app;
    // Counts of each client role; each defaults to none.
    int fetch = 0, stalled = 0, idle = 0, partial = 0;
};

// One client that fetches the whole application.
class Fetcher : public std::enable_shared_from_this<Fetcher>
{
public:
    // A 256 KiB buffer receives each read.
    Fetcher(asio::io_context& io, const tcp::endpoint& server, const std::string& app)
        : m_socket(io), m_server(server), m_app(app), m_buffer(256 * 1024)
    {
    }

    // Must be owned by a shared_ptr: each handler holds a reference, which keeps the fetcher alive
    // until its last operation completes.
    void Start()
    {
        m_started = Clock::now();
        m_socket.async_connect(m_server, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec)
                return self->Fail("connect: " + ec.message());
            asio::error_code ignored;
            // Nagle's delay is turned off so small requests and acknowledgements go out at once;
            // failing to set it is ignored.
            self->m_socket.set_option(tcp::no_delay(true), ignored);
            self->Send(Encode(ChangelistRequest{self->m_app, 0}));
            self->Read();
        });
    }

    bool Done() const { return m_done; }
    bool Failed() const { return !m_error.empty(); }
    const std::string& Error() const { return m_error; }
    double Seconds() const { return std::chrono::duration<double>(m_ended - m_started).count(); }
    std::uint64_t PayloadBytes() const { return m_payloadBytes; }

private:
    // Only the first error is kept; once done, later failures are ignored.
    void Fail(const std::string& why)
    {
        if (m_done)
            return;
        m_error = why;
        Finish();
    }

    // Closing the socket makes a pending read complete with an error, which the read handler drops
    // because m_done is set.
    void Finish()
    {
        m_done = true;
        m_ended = Clock::now();
        asio::error_code ignored;
        m_socket.close(ignored);
    }

    // The frame is queued behind whatever is already waiting and written by Flush.
    void Send(const Bytes& message)
    {
        const Bytes frame = Framed(message);
        m_outgoing.insert(m_outgoing.end(), frame.begin(), frame.end());
        Flush();
    }

    // At most one async_write at a time: the queue is swapped into m_inFlight, which as a member
    // outlives the write, while new Sends gather in m_outgoing for the next write.
    void Flush()
    {
        if (m_writing || m_outgoing.empty() || m_done)
            return;
        m_writing = true;
        m_inFlight.swap(m_outgoing);
        m_outgoing.clear();
        asio::async_write(m_socket, asio::buffer(m_inFlight),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              self->m_writing = false;
                              if (ec)
                                  return self->Fail("write: " + ec.message());
                              // Completion starts the next write if more was queued meanwhile.
                              self->Flush();
                          });
    }

    void Read()
    {
        m_socket.async_read_some(asio::buffer(m_buffer),
                                 [self = shared_from_this()](const asio::error_code& ec, std::size_t got) {
                                     // Checked first so nothing is taken after the fetcher has
                                     // finished or failed.
                                     if (self->m_done)
                                         return;
                                     if (ec)
                                         return self->Fail("read: " + ec.message());
                                     self->Take(ByteView(self->m_buffer.data(), got));
                                     if (!self->m_done)
                                         self->Read();
                                 });
    }

    // Frames as they arrive: the length, then the head of the message (all of it, or for a file
    // message its header), then for a file message the payload, which is only counted.
    void Take(ByteView bytes)
    {
        // Frames may split anywhere across reads. Example: a 2000-byte file message in reads of 3
        // and 3000 bytes: three length bytes, then the fourth, one ID byte, 1023 more head bytes,
        // 976 payload bytes skipped, and the remaining 999 bytes begin the next frame.
        while (!bytes.empty() && !m_done) {
            if (m_lengthBytes < 4) {
                // Length bytes arrive most significant first; the fourth completes the length and
                // resets the head.
                m_length = m_length << 8 | bytes[0];
                bytes = bytes.subspan(1);
                if (++m_lengthBytes == 4) {
                    m_head.clear();
                    m_skip = 0;
                    m_inPayload = false;
                }
                continue;
            }
            if (m_inPayload) {
                const std::size_t n = std::min<std::size_t>(m_skip, bytes.size());
                m_skip -= n;
                bytes = bytes.subspan(n);
            } else {
                const std::size_t n = std::min(HeadWanted() - m_head.size(), bytes.size());
                m_head.insert(m_head.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                bytes = bytes.subspan(n);
                if (IsFile() && m_head.size() == HeadWanted()) {
                    m_inPayload = true;
                    // Past the header part only the payload's size is kept, counted down as its
                    // bytes are dropped.
                    m_skip = m_length - m_head.size();
                }
            }
            // A frame of length 0 also ends here, with an empty head that OnMessage ignores.
            if (m_head.size() == HeadWanted() && (!m_inPayload || m_skip == 0)) {
                OnMessage();
                m_lengthBytes = 0;
                m_length = 0;
            }
        }
    }

    bool IsFile() const
    {
        return !m_head.empty() &&
               (m_head[0] == ID_FILE_LIST_TRANSFER_FILE || m_head[0] == ID_FILE_LIST_REFERENCE_PUSH);
    }

    // A file message's header fits in its first kilobyte (names carry at most 511 bytes).
    std::size_t HeadWanted() const
    {
        // The first byte is taken alone, to learn the message ID before choosing how much head to
        // keep.
        if (m_head.empty())
            return std::min<std::size_t>(m_length, 1);
        // File messages keep at most their first 1024 bytes; others are kept whole for decoding.
        return IsFile() ? std::min<std::size_t>(m_length, 1024) : m_length;
    }

    void OnMessage()
    {
        if (m_head.empty())
            return;
        switch (m_head[0]) {
        case ID_AUTOPATCHER_CREATION_LIST: {
            CreationList list;
            if (!Decode(m_head, list))
                return Fail("bad creation list");
            // The request echoes the list's date and names every listed file; the expected total
            // is the sum of their lengths.
            PatchRequest request{0, list.echoedDate, m_app, {}};
            for (const ListEntry& e : list.files) {
                m_expectedBytes += e.fileLength;
                request.files.push_back(ListEntry::NameOnly(e.name));
            }
            Send(Encode(request));
            return;
        }
        case ID_AUTOPATCHER_FINISHED:
            return Finish(); // nothing to fetch
        case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
            return Fail("the server reported an error");
        case ID_FILE_LIST_TRANSFER_HEADER: {
            TransferHeader header;
            if (!Decode(m_head, header))
                return Fail("bad transfer header");
            m_fileCount = header.fileCount;
            m_haveHeader = true;
            break;
        }
        case ID_AUTOPATCHER_FINISHED_INTERNAL:
            m_haveFinished = true;
            break;
        case ID_FILE_LIST_TRANSFER_FILE:
        case ID_FILE_LIST_REFERENCE_PUSH: {
            TransferFile file;
            const auto header = DecodeTransferFileHeader(m_head, file);
            // The decoded header and data sizes must add up to the frame's length, or the message
            // is refused.
            if (!header || header.Value().headerBytes + header.Value().dataBytes != m_length)
                return Fail("bad file message");
            m_payloadBytes += header.Value().dataBytes;
            if (file.chunked)
                Send(Encode(ReferencePushAck{file.setId}));
            m_filesDone += file.done;
            break;
        }
        default:
            break;
        }
        // Finished only once the transfer header and the internal finished message have both
        // arrived and the done files reach the announced count; the payload received must then
        // equal the list's total.
        if (m_haveHeader && m_haveFinished && m_filesDone == m_fileCount) {
            if (m_payloadBytes != m_expectedBytes)
                return Fail("received " + std::to_string(m_payloadBytes) + " bytes of " +
                            std::to_string(m_expectedBytes));
            Finish();
        }
    }

    tcp::socket m_socket;
    tcp::endpoint m_server;
    std::string m_app;
    std::vector<std::uint8_t> m_buffer;
    Bytes m_outgoing, m_inFlight;
    bool m_writing = false;
    int m_lengthBytes = 0;
    std::uint32_t m_length = 0;
    Bytes m_head;
    bool m_inPayload = false;
    std::size_t m_skip = 0;
    std::uint64_t m_expectedBytes = 0, m_payloadBytes = 0;
    std::uint32_t m_fileCount = 0, m_filesDone = 0;
    bool m_haveHeader = false, m_haveFinished = false;
    bool m_done = false;
    std::string m_error;
    Clock::time_point m_started, m_ended;
};

// A connection that sends `message` (maybe nothing) and then neither reads nor writes.
struct Holder
{
    explicit Holder(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    Bytes message;
    // Set only when the connect and any message write have completed without error.
    bool ready = false;
};

// Raises the soft open-files limit to `wanted`, capped at the hard limit; e.g. soft 1024, hard
// 4096, wanted 5064 gives 4096 and returns false.
bool RaiseDescriptorLimit(std::size_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(limit.rlim_cur, wanted), limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// The application's file names, asked once the plain way.
std::vector<std::string> ListFiles(asio::io_context& io, const tcp::endpoint& server, const std::string& app)
{
    // Blocking calls throw on error; main catches and reports them with status 2.
    tcp::socket socket(io);
    socket.connect(server);
    asio::write(socket, asio::buffer(Framed(Encode(ChangelistRequest{app, 0}))));
    std::uint8_t prefix[4];
    // Reads only the first reply frame and takes it as the creation list; if it does not decode,
    // no names are returned.
    asio::read(socket, asio::buffer(prefix));
    Bytes message(std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                  std::uint32_t{prefix[2]} << 8 | prefix[3]);
    asio::read(socket, asio::buffer(message));
    CreationList list;
    std::vector<std::string> names;
    if (Decode(message, list))
        for (const ListEntry& e : list.files)
            names.push_back(e.name);
    return names;
}

int Run(const Options& options)
{
    const std::size_t connections =
        static_cast<std::size_t>(options.fetch + options.stalled + options.idle + options.partial);
    // 64 descriptors of headroom beyond the client connections.
    if (!RaiseDescriptorLimit(connections + 64)) {
        std::fprintf(stderr, "serve_load: cannot open %zu connections (open-files limit)\n", connections);
        return 2;
    }
    asio::io_context io;
    const tcp::endpoint server(asio::ip::make_address(options.host), options.port);

    // The abusive connections first, all established before the fetchers start.
    std::vector<std::unique_ptr<Holder>> held;
    if (options.stalled > 0 || options.idle > 0 || options.partial > 0) {
        Bytes stalledRequest;
        if (options.stalled > 0) {
            // The stalled clients ask for every listed file and then never read the replies.
            PatchRequest everything{0, 0, options.app, {}};
            for (const std::string& name : ListFiles(io, server, options.app))
                everything.files.push_back(ListEntry::NameOnly(name));
            stalledRequest = Framed(Encode(everything));
        }
        // Announces 8 MiB and sends one.
        Bytes partialRequest{0x00, 0x80, 0x00, 0x00, ID_AUTOPATCHER_GET_PATCH};
        // Padded to 1 MiB in all, prefix included, while the prefix announces 8 MiB, so the frame
        // is never completed.
        partialRequest.resize(1u << 20, 0x55);
        const auto open = [&](int count, const Bytes& message) {
            for (int i = 0; i < count; ++i) {
                held.push_back(std::make_unique<Holder>(io));
                held.back()->message = message;
            }
        };
        open(options.stalled, stalledRequest);
        open(options.partial, partialRequest);
        open(options.idle, {});
        // In batches, so the listening socket's backlog is not overrun.
        constexpr std::size_t kBatch = 500;
        // Each batch's connects and writes run to completion before the next batch starts; restart
        // is needed because run returned after the previous batch.
        for (std::size_t from = 0; from < held.size(); from += kBatch) {
            const std::size_t to = std::min(held.size(), from + kBatch);
            for (std::size_t i = from; i < to; ++i) {
                Holder* h = held[i].get();
                h->socket.async_connect(server, [h](const asio::error_code& ec) {
                    if (ec)
                        return;
                    if (h->message.empty()) {
                        h->ready = true;
                        return;
                    }
                    asio::async_write(h->socket, asio::buffer(h->message),
                                      [h](const asio::error_code& wrote, std::size_t) { h->ready = !wrote; });
                });
            }
            io.restart();
            io.run();
        }
    }
    // Holders whose connection and message completed; only these count as held.
    const auto ready = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const auto& h) { return h->ready; }));

    std::vector<std::shared_ptr<Fetcher>> fetchers;
    for (int i = 0; i < options.fetch; ++i)
        fetchers.push_back(std::make_shared<Fetcher>(io, server, options.app));
    // Timing starts after the held connections are in place and covers the fetches alone.
    const auto start = Clock::now();
    for (auto& f : fetchers)
        f->Start();
    io.restart();
    // Runs until no fetcher has work left; the holders queue nothing further.
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> times;
    std::uint64_t bytes = 0;
    int failed = 0;
    for (const auto& f : fetchers) {
        // A fetcher that failed or never finished counts as failed; only the first one's error is
        // printed.
        if (f->Failed() || !f->Done()) {
            if (failed++ == 0)
                std::fprintf(stderr, "serve_load: a fetch failed: %s\n", f->Error().c_str());
            continue;
        }
        times.push_back(f->Seconds());
        bytes += f->PayloadBytes();
    }
    std::sort(times.begin(), times.end());
    // Index floor(p × n), capped at the last; e.g. 10 times give index 5 for p50 and 9 for p99.
    const auto percentile = [&times](double p) {
        return times.empty() ? 0.0
                             : times[std::min(times.size() - 1, static_cast<std::size_t>(p * times.size()))];
    };
    std::printf("fetched=%zu failed=%d seconds=%.3f bytes=%llu mb_per_s=%.1f p50=%.3f p99=%.3f held=%zu\n",
                times.size(), failed, seconds, static_cast<unsigned long long>(bytes),
                seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0, percentile(0.5),
                percentile(0.99), ready);
    // Exit 0 only when no fetch failed and every abusive connection was held.
    return failed == 0 && ready == held.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Flags come in pairs with their values; a trailing flag without a value is caught by the
    // check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--host")
            options.host = value;
        else if (flag == "--port")
            options.port = static_cast<unsigned short>(std::atoi(value));
        else if (flag == "--app")
            options.app = value;
        else if (flag == "--fetch")
            options.fetch = std::atoi(value);
        else if (flag == "--stalled")
            options.stalled = std::atoi(value);
        else if (flag == "--idle")
            options.idle = std::atoi(value);
        else if (flag == "--partial")
            options.partial = std::atoi(value);
        else {
            std::fprintf(stderr, "serve_load: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // An even argc means a flag was left without a value.
    if (options.port == 0 || options.app.empty() || argc % 2 == 0) {
        std::fputs(
            "usage: serve_load --port PORT --app NAME [--host ADDR] [--fetch N] [--stalled N] [--idle N] "
            "[--partial N]\n",
            stderr);
        return 2;
    }
    try {
        return Run(options);
    } catch (const std::exception& e) { // Asio's plain calls throw; a benchmark just reports it
        std::fprintf(stderr, "serve_load: %s\n", e.what());
        return 2;
    }
}

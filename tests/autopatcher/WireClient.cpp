/*
 * Drives an autopatcher session over a plain loopback TCP socket, framing each message with a
 * four-byte big-endian length so a test sees every byte the server sends. WireClient owns the
 * socket and a receive buffer: SendFrame builds a frame and hands it to SendRaw, while ReadFrame
 * keeps reading into the buffer until a whole frame sits at its front. RunUpdate uses one
 * connected WireClient to send a changelist request, apply deletions and compare the offered files
 * with those in a directory. It then asks for what differs and reassembles the chunked file
 * messages, writing whole files or applying patches with bspatch. TreeContents snapshots a
 * directory so tests can compare trees.
 */
#include "WireClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include <AutopatcherPatchContext.h>
#include <MessageIdentifiers.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessLifeline.h"

using namespace autopatcher;

namespace fs = std::filesystem;
using autopatcher::Bytes;

// Closing here lets a test that returns early still release the socket.
WireClient::~WireClient()
{
    Close();
}

// Connects to the loopback address only, with the port converted to network byte order. If connect
// fails, m_fd keeps the created socket so Close or the destructor still releases it.
bool WireClient::Connect(unsigned short port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The m_fd check comes first, so connect is never called with -1 after a failed socket call.
    return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void WireClient::Close()
{
    // Close can be called more than once: after the first call m_fd is -1, so later calls and the
    // destructor do nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// send may take fewer bytes than offered, so it loops until all are out. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE that would end the test
// process. A return of zero or less stops with false, and some bytes may already have gone.
bool WireClient::SendRaw(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WireClient::SendFrame(const Bytes& payload)
{
    // The prefix is the payload size as 32 bits, most significant byte first: byte i holds bits
    // 24-8i. Example: a 300-byte payload (0x12C) gets the header 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return SendRaw(frame);
}

// Frames are taken from m_buffer before any new read, so bytes of a later frame that arrived with
// an earlier recv are served by the next call. timeoutMs bounds each wait for data, not the whole
// frame. Returns false when a wait times out or fails, or at end of stream; a partial frame stays
// buffered.
bool WireClient::ReadFrame(Bytes& payload, int timeoutMs)
{
    for (;;) {
        if (m_buffer.size() >= 4) {
            const std::uint32_t n = std::uint32_t{m_buffer[0]} << 24 | std::uint32_t{m_buffer[1]} << 16 |
                                    std::uint32_t{m_buffer[2]} << 8 | m_buffer[3];
            // Example: a prefix of 00 00 01 2C means 300 payload bytes, so the frame is complete
            // once the buffer holds 304 bytes.
            if (m_buffer.size() >= 4 + static_cast<std::size_t>(n)) {
                payload.assign(m_buffer.begin() + 4, m_buffer.begin() + 4 + n);
                // Only the consumed frame is erased; any following bytes stay for the next call.
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + 4 + n);
                return true;
            }
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        std::uint8_t chunk[1 << 16];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        m_buffer.insert(m_buffer.end(), chunk, chunk + got);
    }
}

// True only if, within timeoutMs, the socket reports end of stream or a reset. Pending data or a
// timeout gives false.
bool WireClient::IsClosedByPeer(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    std::uint8_t b;
    // An orderly close, or a reset (a server closing with our bytes unread resets).
    const ssize_t got = ::recv(m_fd, &b, 1, MSG_PEEK);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

namespace {

// False only when the file cannot be opened, so a missing file differs from an empty one, which
// gives true with an empty out.
bool ReadBytes(const fs::path& p, Bytes& out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void WriteBytes(const fs::path& p, const Bytes& b)
{
    // Parent directories are made first so nested names such as data/levels/x.cfg can be written.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes the patch beside the target as <target>.patch, runs bspatch to produce <target>.new, then
// deletes the patch file. Only a zero exit status renames the new file over the target, so on
// failure the target keeps its old content. bspatch's error output is discarded.
bool Bspatch(const fs::path& target, const Bytes& patch)
{
    const fs::path patchFile = target.string() + ".patch";
    const fs::path out = target.string() + ".new";
    WriteBytes(patchFile, patch);
    const std::string cmd =
        "bspatch '" + target.string() + "' '" + out.string() + "' '" + patchFile.string() + "' 2>/dev/null";
    const bool ok = RunShell(cmd) == 0;
    fs::remove(patchFile);
    if (ok)
        fs::rename(out, target);
    return ok;
}

} // namespace

// Runs in two phases. Until a creation list arrives, deletion lists are applied and the loop waits
// for more; a fatal error or a malformed message ends the run; a finished message carrying a
// server date ends it successfully. The creation list then decides the patch request, and the
// transfer phase assembles and applies the files. Every failure goes through fail, which stores
// the reason and returns a copy of run with everything recorded so far.
UpdateRun RunUpdate(WireClient& client, const std::string& app, const fs::path& dir, double date,
                    std::uint16_t setId)
{
    UpdateRun run;
    auto fail = [&run](std::string why) {
        run.error = std::move(why);
        return run;
    };
    if (!client.SendFrame(autopatcher::Encode(autopatcher::ChangelistRequest{app, date})))
        return fail("cannot send the changelist request");
    Bytes frame;
    autopatcher::PatchRequest request{setId, 0, app, {}};
    for (;;) {
        if (!client.ReadFrame(frame, 5000))
            return fail("no answer to the changelist request");
        // Every message ID is recorded before it is examined, so tests can check the exact order,
        // including the one that caused a failure.
        run.ids.push_back(frame[0]);
        if (frame[0] == ID_AUTOPATCHER_DELETION_LIST) {
            autopatcher::DeletionList del;
            if (!autopatcher::Decode(frame, del))
                return fail("bad deletion list");
            for (const auto& e : del.files) {
                run.deleted.push_back(e.name);
                fs::remove(dir / e.name);
            }
            continue;
        }
        if (frame[0] == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR) {
            autopatcher::RepositoryError err;
            (void)autopatcher::Decode(frame, err);
            run.serverError = err.text;
            return fail("server error");
        }
        if (frame[0] == ID_AUTOPATCHER_FINISHED) {
            autopatcher::Finished fin;
            if (!autopatcher::Decode(frame, fin) || !fin.serverDate)
                return fail("bad finished message");
            run.serverDate = *fin.serverDate;
            run.ok = true;
            return run;
        }
        if (frame[0] != ID_AUTOPATCHER_CREATION_LIST)
            return fail("unexpected " + autopatcher::MessageName(frame[0]));
        autopatcher::CreationList list;
        if (!autopatcher::Decode(frame, list))
            return fail("bad creation list");
        run.serverDate = list.serverDate;
        // The patch request carries the date the server echoed, not the date this run sent.
        request.date = list.echoedDate;
        for (const auto& e : list.files) {
            Bytes local;
            // A file missing locally is asked for by name alone, with no hash.
            if (!ReadBytes(dir / e.name, local)) {
                request.files.push_back(autopatcher::ListEntry::NameOnly(e.name));
                continue;
            }
            // A present file is listed only if its hash or its length differs, with the local hash
            // and size so the server can answer with a patch for that version. Files matching both
            // are not requested.
            const std::uint32_t h = autopatcher::HashBytes(local);
            if (h != e.Hash() || local.size() != e.fileLength)
                request.files.push_back(
                    autopatcher::ListEntry::WithHash(e.name, h, static_cast<std::uint32_t>(local.size())));
        }
        break;
    }
    // When every offered file already matches, no patch request is sent and sentPatchRequest stays
    // false.
    if (request.files.empty()) {
        run.ok = true;
        return run;
    }
    for (const auto& e : request.files)
        run.requested.push_back(e.name);
    run.sentPatchRequest = true;
    if (!client.SendFrame(autopatcher::Encode(request)))
        return fail("cannot send the patch request");

    // The transfer ends only once a header has arrived, as many files as it announced are done and
    // the internal finished message has come, in any order. Example: a header with fileCount 2
    // plus two done files, but no finished message yet, keeps the loop reading.
    bool haveHeader = false, haveFinished = false;
    std::uint32_t expected = 0, complete = 0;
    std::map<std::uint32_t, autopatcher::TransferFile> partial;
    while (!haveHeader || complete < expected || !haveFinished) {
        if (!client.ReadFrame(frame, 10000))
            return fail("transfer stalled after " + std::to_string(complete) + " files");
        run.ids.push_back(frame[0]);
        if (frame[0] == ID_FILE_LIST_TRANSFER_HEADER) {
            autopatcher::TransferHeader h;
            if (!autopatcher::Decode(frame, h) || h.setId != setId)
                return fail("bad header");
            haveHeader = true;
            expected = h.fileCount;
            continue;
        }
        if (frame[0] == ID_AUTOPATCHER_FINISHED_INTERNAL) {
            autopatcher::Finished fin;
            if (!autopatcher::Decode(frame, fin))
                return fail("bad finished-internal message");
            haveFinished = true;
            continue;
        }
        if (frame[0] == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR) {
            autopatcher::RepositoryError err;
            (void)autopatcher::Decode(frame, err);
            run.serverError = err.text;
            return fail("server error");
        }
        autopatcher::TransferFile file;
        const platform::Status st = autopatcher::Decode(frame, file);
        if (!st)
            return fail("bad file message: " + st.Message());
        if (file.setId != setId)
            return fail("file for another set");
        // Each chunked message is acknowledged for its set as soon as it decodes, before it is
        // assembled.
        if (file.chunked && !client.SendFrame(autopatcher::Encode(autopatcher::ReferencePushAck{file.setId})))
            return fail("cannot acknowledge");
        // Pieces are collected per setIndex. A chunk at offset 0 starts or restarts an entry,
        // copying its metadata with the data cleared.
        autopatcher::TransferFile& whole = partial[file.setIndex];
        if (file.chunkOffset == 0) {
            whole = file;
            whole.data.clear();
        }
        // Each chunk must carry the same name and start exactly where the assembled data ends:
        // after 65536 bytes, the next chunkOffset must be 65536.
        if (whole.name != file.name || whole.data.size() != file.chunkOffset)
            return fail("chunk out of order for " + file.name);
        whole.data.insert(whole.data.end(), file.data.begin(), file.data.end());
        if (!file.done)
            continue;
        // Only the chunk marked done completes a file; only then is it counted and written or
        // patched.
        ++complete;
        const fs::path target = dir / whole.name;
        if (whole.context.op == PC_WRITE_FILE) {
            run.whole.push_back(whole.name);
            WriteBytes(target, whole.data);
        } else if (whole.context.op == PC_HASH_1_WITH_PATCH) {
            run.patched.push_back(whole.name);
            // A PC_HASH_1_WITH_PATCH body starts with the four-byte hash of the expected result,
            // followed by the bspatch patch.
            const auto newHash = autopatcher::HashFromWire(autopatcher::ByteView(whole.data).first(4));
            if (!Bspatch(target, Bytes(whole.data.begin() + 4, whole.data.end())))
                return fail("patch for " + whole.name + " does not apply");
            Bytes result;
            // The read result is ignored; an unreadable file leaves result empty, and the hash
            // comparison then decides.
            ReadBytes(target, result);
            if (autopatcher::HashBytes(result) != newHash)
                return fail("patched " + whole.name + " has the wrong hash");
        } else {
            return fail("unexpected op " + std::to_string(whole.context.op));
        }
    }
    run.ok = true;
    return run;
}

// Returns (relative path, content) pairs for every regular file below dir, with '/' separators. A
// directory that does not exist gives an empty list.
std::vector<std::pair<std::string, std::string>> TreeContents(const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(dir))
        return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& e = *it;
        // Only a top-level .launcher is skipped; one deeper in the tree is listed like any other
        // entry.
        if (it.depth() == 0 && e.path().filename() == ".launcher") {
            it.disable_recursion_pending(); // the client's own state, not an install file
            continue;
        }
        // Directories are not listed themselves but are still descended into.
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        out.emplace_back(fs::relative(e.path(), dir).generic_string(),
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Sorting makes the result independent of the directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

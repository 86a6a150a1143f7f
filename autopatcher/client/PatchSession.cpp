/*
 * Runs one patch session and turns it into a single Outcome. SessionRun first sweeps temporary
 * files left by an interrupted run, then attaches the AutopatcherClient and FileListTransfer
 * plugins to the transport. It then connects, sends the patch request and pumps packets until one
 * of these happens: an end message, a protocol refusal, a lost connection, a stall or a stop
 * request. Each step returns an optional Outcome, where empty means "go on", so Run chains
 * Connect, Request and Pump and closes the transport once it is open. NoticeRelay turns the
 * library's per-file callbacks into FileNotice events and marks activity, which restarts Pump's
 * stall clock. PatchSession::Run builds a fresh SessionRun per call and adds the hash figures
 * afterwards.
 */
#include "autopatcher/client/PatchSession.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "AutopatcherPatchContext.h"
#include "FileListTransfer.h"
#include "FileListTransferCBInterface.h"
#include "MessageIdentifiers.h"
#include "autopatcher/client/AutopatcherClient.h"
#include "autopatcher/client/ClientTransport.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/PrintableText.h"

namespace autopatcher {

namespace {

using Clock = std::chrono::steady_clock;
using End = PatchSession::End;
using Outcome = PatchSession::Outcome;

// The longest the loop sleeps when nothing arrives: how soon a stop request or a stall is seen.
constexpr std::chrono::milliseconds kPumpWait{50};
// How long queued output may take to leave once the run is over.
constexpr std::chrono::milliseconds kCloseLinger{1000};

// The library's notice kinds, taken by meaning.
FileNotice::Kind KindOf(unsigned char op)
{
    // Any op not listed here becomes Other, so its notice still reaches the user instead of being
    // dropped.
    switch (op) {
    case PC_HASH_1_WITH_PATCH:
    case PC_HASH_2_WITH_PATCH:
        return FileNotice::Kind::Patched;
    case PC_WRITE_FILE:
        return FileNotice::Kind::Written;
    case PC_ERROR_FILE_WRITE_FAILURE:
        return FileNotice::Kind::WriteFailure;
    case PC_ERROR_PATCH_TARGET_MISSING:
        return FileNotice::Kind::PatchTargetMissing;
    case PC_ERROR_PATCH_APPLICATION_FAILURE:
        return FileNotice::Kind::PatchFailure;
    case PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE:
        return FileNotice::Kind::ChecksumFailure;
    case PC_NOTICE_WILL_COPY_ON_RESTART:
        return FileNotice::Kind::CopyOnRestart;
    case PC_NOTICE_FILE_DOWNLOADED:
        return FileNotice::Kind::Downloaded;
    case PC_NOTICE_FILE_DOWNLOADED_PATCH:
        return FileNotice::Kind::DownloadedPatch;
    default:
        return FileNotice::Kind::Other;
    }
}

// Only these four kinds get a reason from the client's failure record; successes and plain notices
// carry none.
bool IsFailure(FileNotice::Kind kind)
{
    return kind == FileNotice::Kind::WriteFailure || kind == FileNotice::Kind::PatchTargetMissing ||
           kind == FileNotice::Kind::PatchFailure || kind == FileNotice::Kind::ChecksumFailure;
}

// Reasons can quote what the server named.
platform::Error Printable(platform::Error error)
{
    // Only the message is escaped; the rest of the error is returned as given.
    error.message = PrintableText(error.message);
    return error;
}

// Sets only end, detail and code; failedFiles, serverDate and the hash figures keep their defaults
// until FinishedOutcome or NoteHashes fill them.
Outcome Ended(End end, std::string detail, int code = 0)
{
    Outcome outcome;
    outcome.end = end;
    outcome.detail = std::move(detail);
    outcome.code = code;
    return outcome;
}

// Hands the library's per-file notices to the session's user and remembers that the run moved.
class NoticeRelay : public RakNet::FileListTransferCBInterface
{
public:
    NoticeRelay(PatchSession::Events& events, const AutopatcherClient& client)
        : m_events(events), m_client(client)
    {
    }

    bool OnFile(OnFileStruct* file) override
    {
        // A null callback argument is ignored; any real file callback, success or failure, counts
        // as movement for the stall clock.
        if (file) {
            m_moved = true;
            m_events.OnFile(ToNotice(*file));
        }
        return false;
    }

    void OnFileProgress(FileProgressStruct* progress) override
    {
        // A progress callback without its file is skipped entirely, so it neither reaches the user
        // nor counts as movement.
        if (!progress || !progress->onFileStruct)
            return;
        m_moved = true;
        m_events.OnFileProgress(
            {ToNotice(*progress->onFileStruct), progress->partCount, progress->partTotal});
    }

    // Reads and resets the flag in one step, so each Pump round sees only the callbacks since the
    // previous round.
    bool TakeMoved() { return std::exchange(m_moved, false); }

private:
    FileNotice ToNotice(const OnFileStruct& file) const
    {
        FileNotice notice;
        notice.kind = KindOf(file.context.op);
        notice.name = PrintableText(file.fileName);
        notice.index = file.fileIndex;
        notice.setSize = file.numberOfFilesInThisSet;
        // The failure is looked up under the name as the server sent it, not the escaped form
        // shown to the user.
        if (IsFailure(notice.kind))
            notice.reason = Printable(m_client.WhyFailed(file.fileName));
        return notice;
    }

    PatchSession::Events& m_events;
    const AutopatcherClient& m_client;
    bool m_moved = false;
};

// One Run, with the networking objects it owns for its length.
class SessionRun
{
public:
    SessionRun(const PatchSession::Options& options, PatchSession::Events& events,
               const std::atomic<bool>& stopRequested)
        : m_options(options), m_events(events), m_stopRequested(stopRequested),
          m_where(options.host + ":" + std::to_string(options.port))
    {
    }

    Outcome Run();
    // Saves the hash cache if the run did not, and reports on it.
    void NoteHashes(Outcome& outcome);

private:
    std::optional<Outcome> Connect();
    std::optional<Outcome> Request();
    Outcome Pump();
    std::optional<Outcome> TakePackets();
    std::optional<Outcome> React(const RakNet::Packet& packet);
    std::optional<Outcome> Judge(bool lost, Clock::time_point lastActivity);
    Outcome FinishedOutcome() const;
    void Close();

    const PatchSession::Options& m_options;
    PatchSession::Events& m_events;
    const std::atomic<bool>& m_stopRequested;
    const std::string m_where;
    // Constructed in this order and destroyed in the reverse: the transport goes first.
    AutopatcherClient m_client;
    RakNet::FileListTransfer m_transfer;
    ClientTransport m_tcp;
    // Holds references to m_events and m_client, both declared above, so it is built after them
    // and destroyed before them.
    NoticeRelay m_relay{m_events, m_client};
    // Stays unassigned until Connect succeeds; Request hands it to PatchApplication.
    RakNet::SystemAddress m_server = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
};

Outcome SessionRun::Run()
{
    // Leftovers are swept before any connection is made; a stop requested during the sweep is
    // honoured before the transport opens.
    if (const int removed = InstallTree::SweepTemporaryFiles(m_options.directory); removed > 0)
        m_events.OnTemporaryFilesRemoved(removed);
    if (m_stopRequested.load())
        return Ended(End::Stopped, "stopped");
    // The client gets its transfer plugin before the transport opens; Close detaches it again.
    m_client.SetFileListTransferPlugin(&m_transfer);
    if (auto opened = m_tcp.Open(); !opened)
        return Ended(End::TransportFailed, opened.Message());
    m_tcp.AttachPlugin(&m_client);
    m_tcp.AttachPlugin(&m_transfer);
    // Each message length the peer announces is passed to the client to accept or refuse.
    m_tcp.SetLengthCheck(
        [this](std::uint32_t announced) { return m_client.CheckAnnouncedLength(announced); });
    // A step returns an outcome only when the run ends there, so later steps are skipped; Pump
    // always returns one, so *outcome is set here.
    std::optional<Outcome> outcome = Connect();
    if (!outcome)
        outcome = Request();
    if (!outcome)
        outcome = Pump();
    // Reached on every path after the transport opened, including a failed connect.
    Close();
    return *outcome;
}

std::optional<Outcome> SessionRun::Connect()
{
    auto connected = m_tcp.ConnectTo(m_options.host, m_options.port, m_options.timeouts.connect,
                                     [this] { return m_stopRequested.load(); });
    if (!connected) {
        // An ECANCELED failure is reported as the stop it came from; any other failure keeps its
        // errno in code.
        if (connected.Code() == ECANCELED)
            return Ended(End::Stopped, "stopped while connecting to " + m_where);
        return Ended(End::CannotConnect, "cannot reach the server at " + m_where + ": " + connected.Message(),
                     connected.Code());
    }
    m_server = connected.Value();
    m_events.OnConnected();
    return std::nullopt;
}

std::optional<Outcome> SessionRun::Request()
{
    // Verification is chosen before the request, which is what it affects.
    m_client.SetFullVerify(m_options.verify);
    if (!m_client.PatchApplication(m_options.application.c_str(), m_options.directory.c_str(),
                                   m_options.lastUpdateDate, m_server, &m_relay,
                                   m_options.restartFile.c_str(), m_options.restartProgram.c_str()))
        return Ended(End::RequestRefused, "cannot start the update of " + m_options.directory);
    // Fires only when PatchApplication accepted the request; a refusal ends the run with no event.
    m_events.OnRequestSent();
    return std::nullopt;
}

Outcome SessionRun::Pump()
{
    // The stall clock starts once the request is out, so waiting for the server's first answer
    // counts toward the stall time-out.
    Clock::time_point lastActivity = Clock::now();
    for (;;) {
        // Bytes read during this round are measured as the difference from this count.
        const std::uint64_t bytesBefore = m_tcp.BytesReceived();
        // Asked before the packets are taken, so that all the server sent before it closed (an
        // end, or what shows it speaks another protocol) is read before its close counts.
        const bool lost = m_tcp.ConnectionLost();
        if (auto ended = TakePackets())
            return *ended;
        // Measured after the packets were handled: installing a large file is no silence.
        if (m_tcp.BytesReceived() != bytesBefore || m_relay.TakeMoved())
            lastActivity = Clock::now();
        // Checked every round after the packets, so an end message received in the same round as a
        // close wins over ConnectionLost.
        if (auto ended = Judge(lost, lastActivity))
            return *ended;
        // Sleeps at most 50 ms, so a stop or stall is noticed within about that long after it is
        // due.
        m_tcp.Wait(kPumpWait);
    }
}

std::optional<Outcome> SessionRun::TakePackets()
{
    // Drains every queued packet each round. Each packet is freed before its outcome is returned,
    // and empty packets are skipped because React reads data[0].
    for (RakNet::Packet* packet = m_tcp.Receive(); packet; packet = m_tcp.Receive()) {
        std::optional<Outcome> ended;
        if (packet->length > 0)
            ended = React(*packet);
        m_tcp.DeallocatePacket(packet);
        if (ended)
            return ended;
    }
    return std::nullopt;
}

std::optional<Outcome> SessionRun::React(const RakNet::Packet& packet)
{
    switch (packet.data[0]) {
    case ID_AUTOPATCHER_FINISHED:
        return FinishedOutcome();
    case ID_AUTOPATCHER_RESTART_APPLICATION:
        return Ended(End::RestartNeeded, "restart needed: " + m_options.restartFile);
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR: {
        RepositoryError error;
        // A malformed message ends the run all the same, with what text could be read.
        (void)Decode(ByteView(packet.data, packet.length), error);
        // Trailing line ends are trimmed, e.g. "disk full\r\n" becomes "disk full".
        while (!error.text.empty() && (error.text.back() == '\n' || error.text.back() == '\r'))
            error.text.pop_back();
        return Ended(End::RepositoryError, PrintableText(error.text));
    }
    case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
        return Ended(End::RepositoryError, "the server does not hand out original files");
    default:
        // Other message kinds are left to the plugins and do not end the run.
        return std::nullopt;
    }
}

Outcome SessionRun::FinishedOutcome() const
{
    Outcome outcome = Ended(End::Finished, "finished");
    // The server date is filled for both Finished and FilesNotUpdated.
    outcome.serverDate = m_client.GetServerDate();
    const auto& failed = m_client.FailedFiles();
    if (failed.empty())
        return outcome;
    outcome.end = End::FilesNotUpdated;
    // For example, three failures give "3 file(s) could not be brought up to date", with each name
    // and reason escaped in failedFiles.
    outcome.detail = std::to_string(failed.size()) + " file(s) could not be brought up to date";
    for (const auto& [name, why] : failed)
        outcome.failedFiles[PrintableText(name)] = Printable(why);
    return outcome;
}

std::optional<Outcome> SessionRun::Judge(bool lost, Clock::time_point lastActivity)
{
    // The order decides which end is reported: a refusal beats a lost connection, which beats a
    // stall, which beats a stop request.
    if (!m_tcp.Refusal().empty()) {
        // Refused before a single message of ours: the peer speaks another protocol.
        if (m_tcp.MessagesReceived() == 0)
            return Ended(End::NotAutopatcher,
                         m_where + " does not answer as an autopatcher server (" + m_tcp.Refusal() + ")");
        return Ended(End::RepositoryError, "bad transfer message: " + m_tcp.Refusal());
    }
    if (lost)
        return Ended(End::ConnectionLost, "connection to " + m_where + " lost: the server closed it");
    // With a 30-second stall time-out, the first round more than 30 seconds after the last
    // activity ends the run.
    if (Clock::now() - lastActivity > m_options.timeouts.stall) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(m_options.timeouts.stall).count();
        return Ended(End::Stalled,
                     "no progress from " + m_where + " for " + std::to_string(seconds) + " seconds");
    }
    if (m_stopRequested.load())
        return Ended(End::Stopped, "stopped");
    return std::nullopt;
}

void SessionRun::Close()
{
    // The last acknowledgement leaves before the connection closes.
    m_tcp.Close(kCloseLinger);
    // The plugin is detached only after the transport has closed.
    m_client.SetFileListTransferPlugin(nullptr);
}

void SessionRun::NoteHashes(Outcome& outcome)
{
    // Runs after Run returns, whatever the end, so the hash figures appear in every outcome, even
    // a stop before connecting.
    m_client.Clear();
    outcome.hashedBytes = m_client.HashedBytes();
    outcome.hashCacheProblem = m_client.HashCacheProblem();
}

} // namespace

PatchSession::Outcome PatchSession::Run(const Options& options, Events& events)
{
    // Each call builds its networking objects anew and drops them on return. The stop flag is
    // shared by reference and never reset here, so after RequestStop every later Run ends Stopped.
    SessionRun run(options, events, m_stopRequested);
    Outcome outcome = run.Run();
    run.NoteHashes(outcome);
    return outcome;
}

} // namespace autopatcher

/*
 * Runs the client side of an autopatch as a RakNet plug-in. PatchApplication sends a changelist
 * request; the server's deletion list removes local files, and its creation list is compared with
 * local sizes and hashes by OutOfDate. RequestFiles registers the installer with FileListTransfer
 * and the guard for the new set, then asks for the differing files, offering the local hash where
 * a patch could apply. Update polls the installer, and FinishSet either fetches failed files once
 * more as whole files or ends the run with a finished, restart or error message. m_active marks a
 * run, m_transferring a set in flight; Clear ends both and saves the hash cache.
 */
#include "autopatcher/client/AutopatcherClient.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "AutopatcherPatchContext.h"
#include "MessageIdentifiers.h"
#include "TCPInterface.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

namespace {

autopatcher::ByteView View(const RakNet::Packet* packet)
{
    return {packet->data, packet->length};
}

} // namespace

AutopatcherClient::AutopatcherClient() : m_installer(m_tree, m_restart)
{
    // The guard reports a bad transfer message by aborting the whole run, and passes payload
    // pieces it accepts on to the installer.
    m_guard.SetViolationHandler([this](const std::string& why) { Abort("bad transfer message: " + why); });
    m_guard.SetPayloadSink([this](const PayloadPiece& piece) { m_installer.OnPayloadPiece(piece); });
}

// The transport and FileListTransfer may already be gone: nothing here touches them.
AutopatcherClient::~AutopatcherClient()
{
    m_installer.Abandon();
}

void AutopatcherClient::SetFileListTransferPlugin(RakNet::FileListTransfer* flt)
{
    // Switching plug-ins while a set is in flight unregisters the old one's receiver for the
    // server.
    if (m_flt && m_flt != flt && m_transferring)
        m_flt->RemoveReceiver(m_host);
    m_flt = flt;
}

void AutopatcherClient::OnAttach()
{
    // Attached right behind this plug-in, so it sees transfer messages before FileListTransfer.
    tcpInterface->AttachPlugin(&m_guard);
}

void AutopatcherClient::OnDetach()
{
    if (tcpInterface)
        tcpInterface->DetachPlugin(&m_guard);
}

bool AutopatcherClient::PatchApplication(const char* applicationName, const char* applicationDirectory,
                                         double lastUpdateDate, RakNet::SystemAddress host,
                                         RakNet::FileListTransferCBInterface* onFileCallback,
                                         const char* restartOutputFilename, const char* pathToRestartExe)
{
    // Refused while a run is active, without FileListTransfer or a transport, or with a missing
    // name, restart file, unsafe restart program or no server address.
    if (m_active || !m_flt || !tcpInterface || !applicationName || !*applicationName ||
        !applicationDirectory || !restartOutputFilename || !*restartOutputFilename || !pathToRestartExe ||
        !RestartScript::IsSafeProgram(pathToRestartExe) || host == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
        return false;
    if (!m_tree.Open(applicationDirectory))
        return false;
    // m_active is false here, so Clear drops the installer's leftovers without saving hashes.
    Clear();
    // Full verification starts from an empty hash cache so every local file is hashed anew;
    // otherwise stored hashes are trusted.
    if (m_fullVerify)
        m_hashes.Reset(m_tree.Root());
    else
        m_hashes.Load(m_tree.Root());
    m_hashCacheProblem =
        m_hashes.LoadProblem().empty() ? std::string() : "ignored, " + m_hashes.LoadProblem();
    m_tree.UseCache(&m_hashes);
    m_application = applicationName;
    m_host = host;
    m_userCallback = onFileCallback;
    m_restartFile = restartOutputFilename;
    m_restartProgram = pathToRestartExe;
    m_restart = RestartScript();
    // A date of 0 asks for the whole list, which later lets OnCreationList drop cache entries for
    // files no longer listed.
    m_wholeList = lastUpdateDate == 0;
    m_failedFiles.clear();
    m_retried.clear();
    m_guard.SetHost(host);
    SendBytes(autopatcher::Encode(autopatcher::ChangelistRequest{m_application, lastUpdateDate}));
    m_active = true;
    return true;
}

platform::Status AutopatcherClient::CheckAnnouncedLength(std::uint32_t announced) const
{
    return TransferGuard::CheckAnnouncedLength(announced);
}

platform::Error AutopatcherClient::WhyFailed(const std::string& name) const
{
    // The client's own note for a name wins over the installer's error; a name with neither yields
    // an empty Error.
    if (const auto noted = m_failedFiles.find(name); noted != m_failedFiles.end())
        return noted->second;
    if (const auto error = m_installer.Errors().find(name); error != m_installer.Errors().end())
        return error->second;
    return {};
}

void AutopatcherClient::Clear()
{
    m_installer.Settle(); // verified replacements go in place (and into the hash cache) first
    if (m_active)
        SaveHashes(); // what this run learned stays true whatever ended it
    // The receiver is unregistered only while a set is in flight, since only RequestFiles
    // registers it.
    if (m_transferring && m_flt)
        m_flt->RemoveReceiver(m_host);
    m_transferring = false;
    m_active = false;
    m_guard.Clear();
    m_installer.Abandon();
    m_requested.clear();
}

void AutopatcherClient::SaveHashes()
{
    if (const platform::Status saved = m_hashes.Save(); !saved)
        m_hashCacheProblem = "not saved, " + saved.Message();
}

void AutopatcherClient::SendBytes(const std::vector<std::uint8_t>& bytes)
{
    tcpInterface->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                       m_host, false);
}

void AutopatcherClient::Raise(unsigned char id, const std::string& text)
{
    std::vector<std::uint8_t> bytes{id};
    // Only the fatal error carries a body, its text; every other raised message is the lone
    // identifier.
    if (id == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR)
        bytes = autopatcher::Encode(autopatcher::RepositoryError{text});
    // The packet enters the plug-in queue as if it came from the server, so the application reads
    // it like any other message.
    RakNet::Packet* packet = AllocatePacketUnified(static_cast<unsigned>(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // The transport only passes on packets of a known connection.
    packet->systemAddress = m_host;
    // Remembered so that OnReceive closes the connection when this packet passes by.
    if (id == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR)
        m_closingPacket = packet;
    PushBackPacketUnified(packet, false);
}

void AutopatcherClient::Abort(const std::string& why)
{
    // The run is ended before the error is raised, so the server's further messages find m_active
    // false.
    Clear();
    Raise(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR, why);
}

void AutopatcherClient::NoteFailure(const std::string& name, const platform::Error& why)
{
    m_failedFiles[name] = why;
}

// A name the install directory cannot take: noted, and told to the user as a write failure.
void AutopatcherClient::RefuseFile(const std::string& name, const platform::Error& why)
{
    NoteFailure(name, why);
    if (!m_userCallback)
        return;
    RakNet::FileListTransferCBInterface::OnFileStruct notice{};
    // notice is zero-initialised and at most size - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(notice.fileName, name.c_str(), sizeof notice.fileName - 1);
    notice.context.op = PC_ERROR_FILE_WRITE_FAILURE;
    notice.senderSystemAddress = m_host;
    m_userCallback->OnFile(&notice);
}

void AutopatcherClient::OnClosedConnection(const RakNet::SystemAddress& systemAddress,
                                           RakNet::RakNetGUID rakNetGUID,
                                           RakNet::PI2_LostConnectionReason lostConnectionReason)
{
    (void)rakNetGUID;
    (void)lostConnectionReason;
    if (systemAddress == m_host && m_active)
        Clear();
}

RakNet::PluginReceiveResult AutopatcherClient::OnReceive(RakNet::Packet* packet)
{
    // The raised error has reached the plug-ins, so the server connection can close now.
    if (packet == m_closingPacket) {
        // Our own error report is on its way to the application: now drop the server.
        m_closingPacket = nullptr;
        tcpInterface->CloseConnection(m_host);
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    if (packet->length == 0 || packet->systemAddress != m_host)
        return RakNet::RR_CONTINUE_PROCESSING;
    switch (packet->data[0]) {
    case ID_AUTOPATCHER_DELETION_LIST:
        // Lists are acted on only during a run and before a set is requested; otherwise they are
        // swallowed.
        if (m_active && !m_transferring)
            OnDeletionList(packet);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    case ID_AUTOPATCHER_CREATION_LIST:
        if (m_active && !m_transferring)
            return OnCreationList(packet);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    // The internal finished message only updates the server date and goes no further.
    case ID_AUTOPATCHER_FINISHED_INTERNAL: {
        autopatcher::Finished finished;
        if (autopatcher::Decode(View(packet), finished) && finished.serverDate)
            m_serverDate = *finished.serverDate;
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    case ID_AUTOPATCHER_FINISHED: {
        autopatcher::Finished finished;
        // A bare identifier, as Raise sends, has no body to decode, hence the length check.
        if (packet->length > 1 && autopatcher::Decode(View(packet), finished) && finished.serverDate)
            m_serverDate = *finished.serverDate;
        if (m_active)
            Clear();
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
    case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
        if (m_active)
            Clear();
        return RakNet::RR_CONTINUE_PROCESSING;
    default:
        return RakNet::RR_CONTINUE_PROCESSING;
    }
}

void AutopatcherClient::OnDeletionList(RakNet::Packet* packet)
{
    autopatcher::DeletionList list;
    if (!autopatcher::Decode(View(packet), list)) {
        Abort("malformed deletion list");
        return;
    }
    for (const autopatcher::ListEntry& entry : list.files) {
        const auto path = m_tree.Resolve(entry.name);
        if (!path) {
            RefuseFile(entry.name, path.Failure());
            continue;
        }
        if (auto removed = m_tree.Remove(path.Value()); !removed)
            RefuseFile(entry.name, removed.Failure());
    }
}

RakNet::PluginReceiveResult AutopatcherClient::OnCreationList(RakNet::Packet* packet)
{
    autopatcher::CreationList list;
    if (!autopatcher::Decode(View(packet), list)) {
        Abort("malformed creation list");
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    // The server date is kept even when nothing needs fetching.
    m_serverDate = list.serverDate;
    std::optional<FileOrder> wanted = OutOfDate(list);
    // nullopt means OutOfDate already aborted the run.
    if (!wanted)
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    // Every file of the application was looked at: what the cache knows beyond them is gone.
    if (m_wholeList)
        m_hashes.DropUnseen();
    if (wanted->empty()) {
        // Nothing to fetch: the list itself becomes the finished message, as RakNet's client does.
        m_active = false;
        SaveHashes();
        packet->data[0] = ID_AUTOPATCHER_FINISHED;
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    RequestFiles(std::move(*wanted), list.echoedDate);
    return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
}

// The listed files whose local copy differs, in the list's order; nothing when the list is
// unusable (the run is aborted then).
std::optional<AutopatcherClient::FileOrder>
AutopatcherClient::OutOfDate(const autopatcher::CreationList& list)
{
    FileOrder wanted;
    std::set<std::string> seen;
    for (const autopatcher::ListEntry& entry : list.files) {
        // A name listed twice is looked at and requested once.
        if (!seen.insert(entry.name).second)
            continue; // listed twice: asked for once
        const auto hash = entry.Hash();
        if (!hash) {
            Abort("creation list entry \"" + entry.name + "\" without a hash");
            return std::nullopt;
        }
        auto path = m_tree.Resolve(entry.name);
        if (!path) {
            RefuseFile(entry.name, path.Failure());
            continue;
        }
        RequestedFile file;
        file.size = entry.fileLength;
        file.hash = *hash;
        file.path = std::move(path).Value();
        const auto inspected = m_tree.Inspect(file.path);
        if (!inspected) {
            NoteFailure(entry.name, inspected.Failure());
            continue;
        }
        const InstallTree::LocalFile& local = inspected.Value();
        // A present file of the listed size and hash needs nothing; a size match with another hash
        // is still fetched.
        if (local.present && local.size == file.size && local.hash == file.hash)
            continue;
        // A present file of another content may be patched, so its size and hash go along in the
        // request.
        file.patchable = local.present;
        file.localSize = static_cast<std::uint32_t>(local.size);
        file.localHash = local.hash;
        wanted.emplace_back(entry.name, file);
    }
    return wanted;
}

void AutopatcherClient::RequestFiles(FileOrder files, double date)
{
    m_requested = std::move(files);
    // One shared map by name is read by both the installer and the guard for this set.
    const auto byName = std::make_shared<const RequestedFiles>(m_requested.begin(), m_requested.end());
    const unsigned short setId = m_flt->SetupReceive(&m_installer, false, m_host);
    m_installer.Begin(byName, m_userCallback);
    m_guard.Expect(setId, byName);
    autopatcher::PatchRequest request;
    request.setId = setId;
    request.date = date;
    request.application = m_application;
    request.files.reserve(m_requested.size());
    for (const auto& [name, file] : m_requested)
        request.files.push_back(file.patchable
                                    ? autopatcher::ListEntry::WithHash(name, file.localHash, file.localSize)
                                    : autopatcher::ListEntry::NameOnly(name));
    // Set before the request is sent, so deletion and creation lists arriving meanwhile are
    // ignored.
    m_transferring = true;
    SendBytes(autopatcher::Encode(request));
}

void AutopatcherClient::Update()
{
    // Completion is polled each update, since the installer does not call back when the set ends.
    if (m_transferring && m_installer.Complete())
        FinishSet();
}

void AutopatcherClient::FinishSet()
{
    m_transferring = false;
    m_guard.Clear();
    // The installer's results are read before Abandon resets it for the next set.
    FileOrder next = FilesToFetchAgain();
    m_installer.Abandon();
    if (!next.empty()) {
        // A retry set sends date 0 with the request.
        RequestFiles(std::move(next), 0);
        return;
    }
    m_active = false;
    m_requested.clear();
    SaveHashes();
    if (m_restart.Empty()) {
        Raise(ID_AUTOPATCHER_FINISHED);
        return;
    }
    // A non-empty restart script is written to the restart file, and the application is told to
    // restart instead of finished.
    if (auto written = m_restart.Write(m_restartFile, m_restartProgram); !written) {
        Raise(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR,
              "cannot write the restart command file: " + written.Message());
        return;
    }
    Raise(ID_AUTOPATCHER_RESTART_APPLICATION);
}

// Sorts the files of the set that ended: in place, failed for good (noted), or worth one more
// try as a whole file (returned).
AutopatcherClient::FileOrder AutopatcherClient::FilesToFetchAgain()
{
    // Sets, not searches of the lists: a full disk fails every file of a 100,000-file set.
    const std::unordered_set<std::string> failed(m_installer.Failed().begin(), m_installer.Failed().end());
    const std::unordered_set<std::string> retry(m_installer.Retry().begin(), m_installer.Retry().end());
    const auto& errors = m_installer.Errors();
    FileOrder next;
    for (const auto& [name, file] : m_requested) {
        const auto error = errors.find(name);
        const platform::Error why =
            error != errors.end() ? error->second : platform::Fail("not sent by the server");
        // A file that cannot be written is not cured by fetching it again.
        if (failed.count(name)) {
            m_failedFiles[name] = why;
            continue;
        }
        const bool wrong = retry.count(name) > 0;
        // A file that arrived intact clears any failure noted for it in an earlier set.
        if (!wrong && m_installer.Arrived().count(name)) {
            m_failedFiles.erase(name);
            continue;
        }
        // Wrong content or a failed patch: once more as a whole file, then give up.
        if (m_retried.count(name)) {
            m_failedFiles[name] = why;
            continue;
        }
        m_retried.insert(name);
        RequestedFile whole = file;
        // The retry asks for the whole file rather than a patch.
        whole.patchable = false;
        next.emplace_back(name, whole);
    }
    return next;
}

} // namespace autopatcher

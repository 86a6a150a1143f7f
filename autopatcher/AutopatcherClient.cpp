/*
 * Runs the client side of an autopatch as a plug-in on the TCP transport. It asks the server for a
 * changelist, applies deletions, compares the listed files with the install directory, and
 * requests through FileListTransfer only the files that differ. A guard plug-in attached behind it
 * checks transfer messages and feeds payload pieces to the installer, which works on the install
 * tree and the restart script. Update polls the installer; when a set completes, FinishSet retries
 * bad or unpatchable files once as whole files, then pushes a finished, restart or fatal-error
 * packet back to the application. active_ marks a patch in progress and transferring_ a set being
 * received, and Clear resets both.
 */
#include "autopatcher/AutopatcherClient.h"

#include <algorithm>
#include <cstring>

#include "AutopatcherPatchContext.h"
#include "MessageIdentifiers.h"
#include "TCPInterface.h"
#include "autopatcher/AutopatcherMessages.h"

namespace {

autopatcher::ByteView View(const RakNet::Packet* packet)
{
    return {packet->data, packet->length};
}

} // namespace

AutopatcherClient::AutopatcherClient() : installer_(tree_, restart_)
{
    // Any violation the guard detects aborts the whole patch with a fatal error pushed to the
    // application.
    guard_.SetViolationHandler([this](const std::string& why) { Abort("bad transfer message: " + why); });
    guard_.SetPayloadSink([this](const PayloadPiece& piece) { installer_.OnPayloadPiece(piece); });
}

// The transport and FileListTransfer may already be gone: nothing here touches them.
AutopatcherClient::~AutopatcherClient()
{
    installer_.Abandon();
}

void AutopatcherClient::SetFileListTransferPlugin(RakNet::FileListTransfer* flt)
{
    // When the plug-in is swapped during a set, this host's receiver is first removed from the old
    // FileListTransfer.
    if (flt_ && flt_ != flt && transferring_)
        flt_->RemoveReceiver(host_);
    flt_ = flt;
}

void AutopatcherClient::OnAttach()
{
    // Attached right behind this plug-in, so it sees transfer messages before FileListTransfer.
    tcpInterface->AttachPlugin(&guard_);
}

void AutopatcherClient::OnDetach()
{
    if (tcpInterface)
        tcpInterface->DetachPlugin(&guard_);
}

bool AutopatcherClient::PatchApplication(const char* applicationName, const char* applicationDirectory,
                                         double lastUpdateDate, RakNet::SystemAddress host,
                                         RakNet::FileListTransferCBInterface* onFileCallback,
                                         const char* restartOutputFilename, const char* pathToRestartExe)
{
    // Refused with no side effects when a patch is already running, a plug-in is missing, a name
    // is null or empty, the restart program fails IsSafeProgram, or no host is given. The
    // directory need only be non-null here; tree_.Open judges it.
    if (active_ || !flt_ || !tcpInterface || !applicationName || !*applicationName || !applicationDirectory ||
        !restartOutputFilename || !*restartOutputFilename || !pathToRestartExe ||
        !RestartScript::IsSafeProgram(pathToRestartExe) || host == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
        return false;
    std::string error;
    // A directory the tree cannot open fails the call, and the error text is dropped.
    if (!tree_.Open(applicationDirectory, error))
        return false;
    Clear();
    application_ = applicationName;
    host_ = host;
    userCallback_ = onFileCallback;
    restartFile_ = restartOutputFilename;
    restartProgram_ = pathToRestartExe;
    // Restart steps, failures and retry marks start fresh for each patch; Clear alone leaves
    // failedFiles_ and retried_ as they are.
    restart_ = RestartScript();
    failedFiles_.clear();
    retried_.clear();
    guard_.SetHost(host);
    // Only the changelist request goes out here. The answer arrives in OnReceive as a deletion
    // list, a creation list or a finished message.
    SendBytes(autopatcher::Encode(autopatcher::ChangelistRequest{application_, lastUpdateDate}));
    active_ = true;
    return true;
}

void AutopatcherClient::Clear()
{
    if (transferring_ && flt_)
        flt_->RemoveReceiver(host_);
    transferring_ = false;
    active_ = false;
    guard_.Clear();
    installer_.Abandon();
    requested_.clear();
}

void AutopatcherClient::SendBytes(const std::vector<std::uint8_t>& bytes)
{
    tcpInterface->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                       host_, false);
}

void AutopatcherClient::Raise(unsigned char id, const std::string& text)
{
    // Every id except the fatal error is sent as its single id byte; the fatal error carries its
    // text encoded as a RepositoryError.
    std::vector<std::uint8_t> bytes{id};
    if (id == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR)
        bytes = autopatcher::Encode(autopatcher::RepositoryError{text});
    RakNet::Packet* packet = AllocatePacketUnified(static_cast<unsigned>(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // The transport only passes on packets of a known connection.
    packet->systemAddress = host_;
    // Remembered so that OnReceive can close the connection when this very packet passes back
    // through the plug-ins.
    if (id == ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR)
        closingPacket_ = packet;
    PushBackPacketUnified(packet, false);
}

void AutopatcherClient::Abort(const std::string& why)
{
    // host_ survives Clear, so the error packet is still addressed to the server.
    Clear();
    Raise(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR, why);
}

void AutopatcherClient::NoteFailure(const std::string& name, const std::string& why)
{
    // A later note for the same name overwrites the earlier reason.
    failedFiles_[name] = why;
}

// A name the install directory cannot take: noted, and told to the user as a write failure.
void AutopatcherClient::RefuseFile(const std::string& name, const std::string& why)
{
    NoteFailure(name, why);
    if (!userCallback_)
        return;
    RakNet::FileListTransferCBInterface::OnFileStruct notice{};
    // strncpy with size - 1 into a zero-initialised struct keeps the name terminated; longer names
    // are cut short.
    std::strncpy(notice.fileName, name.c_str(), sizeof notice.fileName - 1);
    notice.context.op = PC_ERROR_FILE_WRITE_FAILURE;
    notice.senderSystemAddress = host_;
    userCallback_->OnFile(&notice);
}

void AutopatcherClient::OnClosedConnection(const RakNet::SystemAddress& systemAddress,
                                           RakNet::RakNetGUID rakNetGUID,
                                           RakNet::PI2_LostConnectionReason lostConnectionReason)
{
    (void)rakNetGUID;
    (void)lostConnectionReason;
    // Only the server of the current patch ends it; other closed connections are ignored.
    if (systemAddress == host_ && active_)
        Clear();
}

RakNet::PluginReceiveResult AutopatcherClient::OnReceive(RakNet::Packet* packet)
{
    if (packet == closingPacket_) {
        // Our own error report is on its way to the application: now drop the server.
        closingPacket_ = nullptr;
        tcpInterface->CloseConnection(host_);
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    // Empty packets and packets from other addresses pass through untouched.
    if (packet->length == 0 || packet->systemAddress != host_)
        return RakNet::RR_CONTINUE_PROCESSING;
    switch (packet->data[0]) {
    case ID_AUTOPATCHER_DELETION_LIST:
        // Lists that arrive when no patch was asked for, or while a set is being received, are
        // swallowed without effect.
        if (active_ && !transferring_)
            OnDeletionList(packet);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    case ID_AUTOPATCHER_CREATION_LIST:
        if (active_ && !transferring_)
            return OnCreationList(packet);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    // The internal finished message only updates the server date and never reaches the
    // application.
    case ID_AUTOPATCHER_FINISHED_INTERNAL: {
        autopatcher::Finished finished;
        if (autopatcher::Decode(View(packet), finished) && finished.serverDate)
            serverDate_ = *finished.serverDate;
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    case ID_AUTOPATCHER_FINISHED: {
        autopatcher::Finished finished;
        // A bare id byte still counts as a finish, just without a date. The packet then goes on to
        // the application.
        if (packet->length > 1 && autopatcher::Decode(View(packet), finished) && finished.serverDate)
            serverDate_ = *finished.serverDate;
        if (active_)
            Clear();
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
    case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
        if (active_)
            Clear();
        return RakNet::RR_CONTINUE_PROCESSING;
    default:
        return RakNet::RR_CONTINUE_PROCESSING;
    }
}

void AutopatcherClient::OnDeletionList(RakNet::Packet* packet)
{
    autopatcher::DeletionList list;
    // A deletion list that does not decode ends the patch; a single bad entry only marks that one
    // file.
    if (!autopatcher::Decode(View(packet), list)) {
        Abort("malformed deletion list");
        return;
    }
    for (const autopatcher::ListEntry& entry : list.files) {
        std::string path, why;
        // Each name is first mapped into the install directory. A name it refuses, or a removal
        // that fails, is reported as a write failure, and the remaining entries are still
        // processed.
        if (!tree_.Resolve(entry.name, path, why) || !tree_.Remove(path, why))
            RefuseFile(entry.name, why);
    }
}

RakNet::PluginReceiveResult AutopatcherClient::OnCreationList(RakNet::Packet* packet)
{
    autopatcher::CreationList list;
    if (!autopatcher::Decode(View(packet), list)) {
        Abort("malformed creation list");
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    serverDate_ = list.serverDate;
    FileOrder wanted;
    std::set<std::string> seen;
    for (const autopatcher::ListEntry& entry : list.files) {
        if (!seen.insert(entry.name).second)
            continue; // listed twice: asked for once
        const auto hash = entry.Hash();
        // Every listed file must carry a hash; one missing hash ends the whole patch.
        if (!hash) {
            Abort("creation list entry \"" + entry.name + "\" without a hash");
            return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
        }
        RequestedFile file;
        file.size = entry.fileLength;
        file.hash = *hash;
        std::string why;
        if (!tree_.Resolve(entry.name, file.path, why)) {
            RefuseFile(entry.name, why);
            continue;
        }
        InstallTree::LocalFile local;
        // A local file that cannot be inspected is noted as failed but is not reported to the
        // callback.
        if (!tree_.Inspect(file.path, local, why)) {
            NoteFailure(entry.name, why);
            continue;
        }
        // Already up to date: the local file is present with the same size and hash.
        if (local.present && local.size == file.size && local.hash == file.hash)
            continue;
        // A local file that is present but different is offered for patching with its own size and
        // hash; others are asked for whole.
        file.patchable = local.present;
        file.localSize = static_cast<std::uint32_t>(local.size);
        file.localHash = local.hash;
        wanted.emplace_back(entry.name, file);
    }
    if (wanted.empty()) {
        // Nothing to fetch: the list itself becomes the finished message, as RakNet's client does.
        active_ = false;
        // Rewriting the id in place makes the application see this same packet as
        // ID_AUTOPATCHER_FINISHED. transferring_ stays false because no set was started.
        packet->data[0] = ID_AUTOPATCHER_FINISHED;
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    RequestFiles(wanted, list.echoedDate);
    return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
}

void AutopatcherClient::RequestFiles(const FileOrder& files, double date)
{
    // Kept in order so FinishSet can check every requested file after the set ends.
    requested_ = files;
    const std::map<std::string, RequestedFile> byName(files.begin(), files.end());
    // FileListTransfer chooses the set id when the receive is set up. The request then carries
    // that id, so the server's pushes land in this receive.
    const unsigned short setId = flt_->SetupReceive(&installer_, false, host_);
    // The installer and the guard both learn the expected files before the request is sent.
    installer_.Begin(byName, userCallback_);
    guard_.Expect(setId, byName);
    autopatcher::PatchRequest request;
    request.setId = setId;
    request.date = date;
    request.application = application_;
    // Files with a local copy carry its hash and size so the server may answer with a patch; all
    // others are sent by name only.
    for (const auto& [name, file] : files)
        request.files.push_back(file.patchable
                                    ? autopatcher::ListEntry::WithHash(name, file.localHash, file.localSize)
                                    : autopatcher::ListEntry::NameOnly(name));
    transferring_ = true;
    SendBytes(autopatcher::Encode(request));
}

void AutopatcherClient::Update()
{
    // Completion is found by polling here, not through a callback.
    if (transferring_ && installer_.Complete())
        FinishSet();
}

void AutopatcherClient::FinishSet()
{
    transferring_ = false;
    guard_.Clear();
    const auto& failed = installer_.Failed();
    const auto& retry = installer_.Retry();
    const auto& errors = installer_.Errors();
    FileOrder next;
    for (const auto& [name, file] : requested_) {
        const auto error = errors.find(name);
        // A requested file with no installer error gets the reason "not sent by the server".
        const std::string why = error != errors.end() ? error->second : "not sent by the server";
        // A file that cannot be written is not cured by fetching it again.
        if (std::find(failed.begin(), failed.end(), name) != failed.end()) {
            failedFiles_[name] = why;
            continue;
        }
        const bool wrong = std::find(retry.begin(), retry.end(), name) != retry.end();
        // The file arrived and is not flagged for retry, so it is done; any failure noted in an
        // earlier round is erased.
        if (!wrong && installer_.Arrived().count(name)) {
            failedFiles_.erase(name);
            continue;
        }
        // Wrong content or a failed patch: once more as a whole file, then give up.
        if (retried_.count(name)) {
            failedFiles_[name] = why;
            continue;
        }
        // Example: a patch whose result fails its check is listed in retry and asked for again
        // whole, with patchable false. If it fails again, it is recorded in failedFiles_.
        retried_.insert(name);
        RequestedFile whole = file;
        whole.patchable = false;
        next.emplace_back(name, whole);
    }
    // The installer is reset before a follow-up RequestFiles calls Begin again.
    installer_.Abandon();
    if (!next.empty()) {
        RequestFiles(next, 0);
        return;
    }
    active_ = false;
    requested_.clear();
    // With no restart steps, the patch ends with a plain finished packet. With restart steps, the
    // command file is written first and the application is then told to restart.
    if (restart_.Empty()) {
        Raise(ID_AUTOPATCHER_FINISHED);
        return;
    }
    std::string error;
    if (!restart_.Write(restartFile_, restartProgram_, error)) {
        Raise(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR, "cannot write the restart command file: " + error);
        return;
    }
    Raise(ID_AUTOPATCHER_RESTART_APPLICATION);
}

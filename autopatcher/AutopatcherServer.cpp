/*
 * Serves changelists and patch sets as a plug-in on the TCP transport, reading file content from a
 * VersionStore. A changelist request is answered at once from the store. A patch request opens a
 * session keyed by address and set id, builds a FileList from the store's offers and hands it to
 * FileListTransfer, which calls back here for chunk reads, push notices and completion. Requests
 * beyond m_maxUsers sessions wait in m_queue until Update finds room. Flow control matches the
 * client's acknowledgements to the chunks actually pushed, and a failed store read marks the
 * session's connection for closing on the next Update.
 */
#include "autopatcher/AutopatcherServer.h"

#include <algorithm>
#include <set>

#include <AutopatcherPatchContext.h>
#include <FileListTransfer.h>
#include <MessageIdentifiers.h>
#include <TCPInterface.h>

namespace autopatcher {

AutopatcherServer::AutopatcherServer(VersionStore& store) : m_store(store) {}

AutopatcherServer::~AutopatcherServer()
{
    // Unregistered so that the transfer keeps no callback pointer to a destroyed server.
    if (m_transfer)
        m_transfer->RemoveCallback(this);
}

void AutopatcherServer::SetFileListTransferPlugin(RakNet::FileListTransfer* transfer)
{
    if (m_transfer)
        m_transfer->RemoveCallback(this);
    m_transfer = transfer;
    if (m_transfer)
        m_transfer->AddCallback(this);
}

void AutopatcherServer::Update()
{
    // Connections marked by a failed read are closed here, outside the GetFilePart callback that
    // found the fault.
    for (const RakNet::SystemAddress& address : m_toClose)
        if (tcpInterface)
            tcpInterface->CloseConnection(address);
    m_toClose.clear();
    // Queued requests start in arrival order while room remains; a maxUsers of 0 drains the whole
    // queue. A request that fails to start opens no session, so the next one is tried at once.
    while (!m_queue.empty() && (m_maxUsers == 0 || m_sessions.size() < m_maxUsers)) {
        QueuedRequest next = std::move(m_queue.front());
        m_queue.pop_front();
        OnPatchRequest(next.address, next.payload);
    }
}

RakNet::PluginReceiveResult AutopatcherServer::OnReceive(RakNet::Packet* packet)
{
    if (packet->length == 0)
        return RakNet::RR_CONTINUE_PROCESSING;
    // Copied because a queued request outlives the packet it came in.
    const autopatcher::Bytes payload(packet->data, packet->data + packet->length);
    switch (packet->data[0]) {
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE:
        // Answered at once: a changelist is an index lookup and holds no session.
        OnChangelistRequest(packet->systemAddress, payload);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    case ID_AUTOPATCHER_GET_PATCH:
        // When every slot is taken, the request waits, or is refused once kMaxQueued requests are
        // already waiting.
        if (m_maxUsers != 0 && m_sessions.size() >= m_maxUsers) {
            if (m_queue.size() >= kMaxQueued) {
                SendError(packet->systemAddress, "server busy, try again later");
                return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
            }
            // Like RakNet's server: nothing is sent while the request waits.
            m_queue.push_back(QueuedRequest{packet->systemAddress, payload});
            Log(packet->systemAddress,
                "patch request queued (" + std::to_string(m_queue.size()) + " waiting)");
            return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
        }
        OnPatchRequest(packet->systemAddress, payload);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    case ID_FILE_LIST_REFERENCE_PUSH_ACK: {
        // Each acknowledgement releases the next chunk; one that was not asked for would make the
        // transfer read and queue chunks without waiting for the client.
        autopatcher::ReferencePushAck ack;
        Session* s =
            autopatcher::Decode(payload, ack) ? FindSession(packet->systemAddress, ack.setId) : nullptr;
        // An acknowledgement for an unknown set, or with no chunk pushed, is swallowed so
        // FileListTransfer never sees it.
        if (!s || s->chunksInFlight == 0)
            return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
        --s->chunksInFlight;
        return RakNet::RR_CONTINUE_PROCESSING;
    }
    default:
        return RakNet::RR_CONTINUE_PROCESSING;
    }
}

void AutopatcherServer::OnClosedConnection(const RakNet::SystemAddress& address, RakNet::RakNetGUID,
                                           RakNet::PI2_LostConnectionReason)
{
    // A closed connection drops its waiting requests and every session it had.
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [&](const QueuedRequest& q) { return q.address == address; }),
                  m_queue.end());
    OnSendAborted(address);
}

void AutopatcherServer::OnFilePush(const char*, unsigned int, unsigned int, unsigned int, bool,
                                   RakNet::SystemAddress targetSystem, unsigned short setId)
{
    // Counts chunks pushed to a session; pushes for unknown sets are ignored.
    if (Session* s = FindSession(targetSystem, setId))
        ++s->chunksInFlight;
}

void AutopatcherServer::OnFilePushesComplete(RakNet::SystemAddress systemAddress, unsigned short setId)
{
    // The set has been sent: its session ends, and its slot is free for the queue at the next
    // Update.
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->address == systemAddress && it->setId == setId) {
            m_sessionAddresses.erase(it->id);
            m_sessions.erase(it);
            return;
        }
    }
}

void AutopatcherServer::OnSendAborted(RakNet::SystemAddress systemAddress)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->address == systemAddress) {
            m_sessionAddresses.erase(it->id);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

unsigned int AutopatcherServer::GetFilePart(const char* filename, unsigned int startReadBytes,
                                            unsigned int numBytesToRead, void* destination,
                                            FileListNodeContext context)
{
    // Read at the offset asked for, up to the end of the stored payload.
    platform::Status read = platform::Fail("read beyond the end of " + std::string(filename));
    std::size_t count = 0;
    // Example: dataLength 100, start 96, 8 bytes asked for: count is 4, so only the last four
    // bytes are read and 4 is returned. A start past the end keeps the failure status.
    if (context.dataLength >= startReadBytes) {
        count = std::min<std::size_t>(numBytesToRead, context.dataLength - startReadBytes);
        read = m_store.Read(filename, startReadBytes,
                            std::span<std::uint8_t>(static_cast<std::uint8_t*>(destination), count));
    }
    if (!read) {
        // A damaged store: end the client's connection rather than send it wrong bytes.
        auto it = m_sessionAddresses.find(context.flnc_extraData1);
        if (it != m_sessionAddresses.end()) {
            Log(it->second, read.Message() + ", closing the connection");
            m_toClose.push_back(it->second);
        }
        return 0;
    }
    return static_cast<unsigned int>(count);
}

namespace {

// Builds the deletion and creation lists of a changelist answer as the store lists them.
class ListBuilder : public ChangeVisitor
{
public:
    bool Begin(double serverDate, std::size_t changed, std::size_t deleted) override
    {
        // The counts are kept before the size check so OnChangelistRequest can report them. false
        // is returned when either list would exceed kMaxListEntries.
        serverDateValue = serverDate;
        changedCount = changed;
        deletedCount = deleted;
        if (changed > autopatcher::kMaxListEntries || deleted > autopatcher::kMaxListEntries)
            return false;
        deletions.files.reserve(deleted);
        creations.files.reserve(changed);
        return true;
    }
    void Deleted(const std::string& name) override
    {
        deletions.files.push_back(autopatcher::ListEntry::NameOnly(name));
    }
    void Changed(const ListedFile& f) override
    {
        // The size is cut to 32 bits, the width of a list entry's length.
        creations.files.push_back(
            autopatcher::ListEntry::WithHash(f.name, f.hash, static_cast<std::uint32_t>(f.size)));
    }

    double serverDateValue = 0;
    std::size_t changedCount = 0, deletedCount = 0;
    autopatcher::DeletionList deletions;
    autopatcher::CreationList creations;
};

} // namespace

void AutopatcherServer::OnChangelistRequest(const RakNet::SystemAddress& address,
                                            const autopatcher::Bytes& payload)
{
    autopatcher::ChangelistRequest req;
    const platform::Status st = autopatcher::Decode(payload, req);
    if (!st) {
        SendError(address, "bad changelist request: " + st.Message());
        return;
    }
    ListBuilder lists;
    if (const platform::Status listed = m_store.ChangesSince(req.application, req.lastUpdateDate, lists);
        !listed) {
        SendError(address, listed.Message());
        return;
    }
    // The refusal depends on the counts Begin recorded, not on the built lists, so an oversized
    // changelist is refused whatever the store did after Begin returned false.
    if (lists.changedCount > autopatcher::kMaxListEntries ||
        lists.deletedCount > autopatcher::kMaxListEntries) {
        SendError(address, "more than " + std::to_string(autopatcher::kMaxListEntries) +
                               " files to list for " + req.application);
        return;
    }
    const double now = lists.serverDateValue;
    // Deletions go first, and only when there are any. Then comes either the creation list or,
    // with nothing to create, a finished message carrying the server date.
    if (!lists.deletions.files.empty())
        Send(address, autopatcher::Encode(lists.deletions));
    if (lists.creations.files.empty()) {
        Send(address, autopatcher::Encode(autopatcher::Finished{false, now}));
    } else {
        lists.creations.serverDate = now;
        Send(address, autopatcher::Encode(lists.creations));
    }
    Log(address, "changelist " + req.application + " since " +
                     std::to_string(static_cast<long long>(req.lastUpdateDate)) + ": " +
                     std::to_string(lists.changedCount) + " changed, " + std::to_string(lists.deletedCount) +
                     " deleted");
}

void AutopatcherServer::OnPatchRequest(const RakNet::SystemAddress& address,
                                       const autopatcher::Bytes& payload)
{
    autopatcher::PatchRequest req;
    const platform::Status st = autopatcher::Decode(payload, req);
    if (!st) {
        SendError(address, "bad patch request: " + st.Message());
        return;
    }
    if (!m_transfer) {
        SendError(address, "server has no file transfer");
        return;
    }
    // Only one session per address and set id is allowed; a duplicate request is refused rather
    // than restarted.
    if (FindSession(address, req.setId)) {
        SendError(address, "transfer set " + std::to_string(req.setId) + " is already being sent");
        return;
    }
    const auto date = m_store.ServerDate(req.application);
    if (!date) {
        SendError(address, date.Message());
        return;
    }
    // The id is used up even if a later Offer fails.
    const std::uint32_t sessionId = m_nextSessionId++;
    RakNet::FileList list;
    std::set<std::string> seen;
    std::size_t patches = 0;
    for (const autopatcher::ListEntry& e : req.files) {
        // A name listed twice is offered only once.
        if (!seen.insert(e.name).second)
            continue;
        const auto offered = m_store.Offer(req.application, FileQuery{e.name, e.Hash(), e.fileLength});
        // A store failure for any one file refuses the whole request, before any session exists.
        if (!offered) {
            SendError(address, offered.Message());
            return;
        }
        const FileOffer& offer = offered.Value();
        // Offers of any other kind are left out of the set.
        if (offer.kind != FileOffer::Kind::Whole && offer.kind != FileOffer::Kind::Patch)
            continue;
        const unsigned char op = offer.kind == FileOffer::Kind::Patch ? PC_HASH_1_WITH_PATCH : PC_WRITE_FILE;
        patches += offer.kind == FileOffer::Kind::Patch;
        // extra1 names the session, so a failed read can end the right connection; extra2 0 is bsdiff.
        list.AddFile(e.name.c_str(), offer.content.c_str(), nullptr, static_cast<unsigned>(offer.length),
                     static_cast<unsigned>(offer.length), FileListNodeContext(op, sessionId, 0, 0), true);
    }
    // Registered before Send, because the push notices and completion callbacks that
    // FileListTransfer makes during Send look the session up.
    m_sessions.push_back(Session{address, req.setId, sessionId, 0});
    m_sessionAddresses[sessionId] = address;
    const std::size_t files = list.fileList.Size();
    // An empty set still gets its header, which completes the client's transfer.
    m_transfer->Send(&list, nullptr, address, req.setId, HIGH_PRIORITY, 0, this, m_chunkBytes);
    // The transfer pushes one chunk and waits for its acknowledgement; the rest of the window is
    // opened by acknowledgements of our own, as if the client had already sent them.
    for (int opened = 1; opened < kChunksInFlight; ++opened) {
        // Each fake acknowledgement goes straight to FileListTransfer and bypasses this plug-in's
        // OnReceive, so chunksInFlight is not decremented. The chunk it releases raises the count
        // to opened + 1, which the next round checks.
        const Session* s = FindSession(address, req.setId);
        if (!s || s->chunksInFlight != opened)
            break; // the set is complete or nothing was pushed
        autopatcher::Bytes ack = autopatcher::Encode(autopatcher::ReferencePushAck{req.setId});
        RakNet::Packet packet{};
        packet.systemAddress = address;
        // The packet points into `ack`, which lives until the end of this round.
        packet.data = ack.data();
        packet.length = static_cast<unsigned>(ack.size());
        packet.bitSize = BYTES_TO_BITS(packet.length);
        m_transfer->OnReceive(&packet);
    }
    // A Finished message with the store's server date follows the hand-off of the set.
    Send(address, autopatcher::Encode(autopatcher::Finished{true, date.Value()}));
    Log(address, "patch request " + req.application + " set " + std::to_string(req.setId) + ": " +
                     std::to_string(files) + " files, " + std::to_string(patches) + " as patches");
}

void AutopatcherServer::Send(const RakNet::SystemAddress& address, const autopatcher::Bytes& payload)
{
    // With no attached transport, the message is dropped.
    if (tcpInterface)
        tcpInterface->Send(reinterpret_cast<const char*>(payload.data()),
                           static_cast<unsigned>(payload.size()), address, false);
}

void AutopatcherServer::SendError(const RakNet::SystemAddress& address, const std::string& text)
{
    // The text is cut to kMaxErrorChars - 1 characters on the wire; the log keeps it whole.
    Send(address,
         autopatcher::Encode(autopatcher::RepositoryError{text.substr(0, autopatcher::kMaxErrorChars - 1)}));
    Log(address, "error: " + text);
}

void AutopatcherServer::Log(const RakNet::SystemAddress& address, const std::string& text)
{
    if (!m_log)
        return;
    char buf[64];
    // The address is written with its port, separated by ':'.
    address.ToString(true, buf, ':');
    m_log(std::string(buf) + " " + text);
}

AutopatcherServer::Session* AutopatcherServer::FindSession(const RakNet::SystemAddress& address,
                                                           std::uint16_t setId)
{
    // Linear search over the running sessions.
    for (Session& s : m_sessions)
        if (s.address == address && s.setId == setId)
            return &s;
    return nullptr;
}

} // namespace autopatcher

#include "autopatcher/server/ClientSession.h"

#include <ctime>

#include <AutopatcherPatchContext.h>
#include <MessageIdentifiers.h>

#include "autopatcher/server/AutopatcherServer.h"

namespace autopatcher {

namespace {

// The set id of a 51 sits byte-aligned right after its ID; read without decoding the list.
std::optional<std::uint16_t> PeekSetId(const Bytes& message)
{
    if (message.size() < 3)
        return std::nullopt;
    return static_cast<std::uint16_t>(message[1] << 8 | message[2]);
}

} // namespace

ClientSession::ClientSession(ServerConnection& connection, AutopatcherServer& server)
    : m_connection(connection), m_server(server)
{
}

bool ClientSession::WaitingOnServer() const
{
    return m_answering || m_planning > 0 || !m_waiting.empty();
}

void ClientSession::OnMessage(Bytes message)
{
    switch (message[0]) {
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE:
        OnChangelistRequest(std::move(message));
        return;
    case ID_AUTOPATCHER_GET_PATCH:
        OnPatchRequest(std::move(message));
        return;
    case ID_FILE_LIST_REFERENCE_PUSH_ACK:
        OnAcknowledgement(message);
        return;
    default:
        return; // nothing else is for the server; RakNet's ignores it too
    }
}

void ClientSession::UpdateInputHold()
{
    // Requests are answered in the order they came: the next is read once this one is.
    m_connection.HoldInput(m_answering || m_planning > 0);
}

void ClientSession::SendError(const std::string& text)
{
    m_connection.Send(OutgoingMessage{Encode(RepositoryError{text.substr(0, kMaxErrorChars - 1)}), {}, 0, 0});
    m_server.Log(m_connection.Address(), "error: " + text);
}

void ClientSession::OnChangelistRequest(Bytes message)
{
    m_answering = true;
    UpdateInputHold();
    auto answer = std::make_shared<ChangelistAnswer>();
    m_connection.Offload(
        [this, answer, message = std::move(message)] { *answer = m_server.AnswerChangelist(message); },
        [this, answer] {
            m_answering = false;
            if (!answer->application.empty())
                m_application = answer->application;
            for (Bytes& m : answer->messages)
                m_connection.Send(OutgoingMessage{std::move(m), {}, 0, 0});
            m_server.Log(m_connection.Address(), answer->note);
            UpdateInputHold();
        });
}

bool ClientSession::SetInUse(std::uint16_t setId) const
{
    if (m_transfers.count(setId))
        return true;
    for (const WaitingRequest& w : m_waiting)
        if (w.setId == setId)
            return true;
    return false;
}

void ClientSession::OnPatchRequest(Bytes message)
{
    const std::optional<std::uint16_t> setId = PeekSetId(message);
    if (setId && SetInUse(*setId)) {
        SendError("transfer set " + std::to_string(*setId) + " is already being sent");
        return;
    }
    if (m_server.Slots().TryTake()) {
        Plan(std::move(message));
        return;
    }
    if (m_waiting.size() >= AutopatcherServer::kMaxWaitingPerClient ||
        !m_server.WaitingBudget().TryCharge(message.size())) {
        SendError("server busy, try again later");
        return;
    }
    const std::uint64_t id = m_nextWaitingId++;
    // The slot may come on any thread, after this client left: the connection is kept alive
    // until then so the slot can be given back.
    const std::uint64_t ticket =
        m_server.Slots().Wait([this, id, connection = m_connection.shared_from_this()] {
            connection->Post([this, id] { OnSlotGranted(id); });
        });
    if (ticket == 0) {
        m_server.WaitingBudget().Release(message.size());
        SendError("server busy, try again later");
        return;
    }
    // As RakNet's server: nothing is sent while the request waits.
    m_waiting.push_back(WaitingRequest{id, ticket, setId, std::move(message)});
    m_server.Log(m_connection.Address(),
                 "patch request queued (" + std::to_string(m_server.Slots().Waiting()) + " waiting)");
}

void ClientSession::OnSlotGranted(std::uint64_t id)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->id != id)
            continue;
        Bytes message = std::move(it->message);
        m_waiting.erase(it);
        m_server.WaitingBudget().Release(message.size());
        if (!m_closed) {
            Plan(std::move(message));
            return;
        }
        break;
    }
    // The request is gone (its client left): the slot it was given is not needed.
    m_server.Slots().Release();
}

void ClientSession::Plan(Bytes message)
{
    ++m_planning;
    UpdateInputHold();
    auto plan = std::make_shared<PatchPlan>();
    // If the connection closes first, OnClosed gives the slot back.
    m_connection.Offload([this, plan, message = std::move(message)] { *plan = m_server.PlanPatch(message); },
                         [this, plan] {
                             --m_planning;
                             StartTransfer(*plan);
                             UpdateInputHold();
                         });
}

void ClientSession::StartTransfer(PatchPlan& plan)
{
    const std::string note = plan.Note();
    if (plan.Refused()) {
        m_connection.Send(OutgoingMessage{AutopatcherServer::ErrorReply(plan.RefusalText()), {}, 0, 0});
        m_server.Log(m_connection.Address(), note);
        m_server.Slots().Release();
        return;
    }
    m_application = plan.application;
    auto pusher = std::make_unique<FilePusher>(std::move(plan.files), m_server.Limits().chunkBytes);
    const auto fileCount = static_cast<std::uint32_t>(pusher->Files().size());
    // An empty set still gets its header, which completes the client's transfer.
    m_connection.Send(OutgoingMessage{
        Encode(TransferHeader{plan.setId, fileCount, fileCount ? pusher->TotalBytes() : 0}), {}, 0, 0});
    if (pusher->Complete()) {
        m_server.Slots().Release();
    } else {
        Transfer& transfer = m_transfers[plan.setId];
        transfer.pusher = std::move(pusher);
        // The first steps open the window; each acknowledgement then allows one more.
        for (int opened = 0; opened < AutopatcherServer::kChunksInFlight && m_transfers.count(plan.setId);
             ++opened)
            Step(plan.setId, m_transfers[plan.setId]);
    }
    m_connection.Send(OutgoingMessage{Encode(Finished{true, plan.serverDate}), {}, 0, 0});
    m_server.Log(m_connection.Address(), note);
}

void ClientSession::Step(std::uint16_t setId, Transfer& transfer)
{
    std::vector<Push> pushes;
    transfer.pusher->Step(pushes);
    for (const Push& push : pushes) {
        const PlannedFile& file = transfer.pusher->Files()[push.file];
        TransferFile header;
        header.chunked = push.chunked;
        header.context = TransferContext{file.op, file.extra1, 0, 0};
        header.setId = setId;
        header.name = file.name;
        header.setIndex = push.file;
        header.dataLength = file.length;
        header.chunkOffset = push.offset;
        header.done = push.done;
        m_connection.Send(OutgoingMessage{EncodeTransferFileHeader(header, push.length), file.content,
                                          push.offset, push.length});
        if (push.done)
            ++(file.op == PC_WRITE_FILE ? m_files : m_patches);
        transfer.inFlight += push.chunked;
    }
    if (transfer.pusher->Complete()) {
        m_transfers.erase(setId);
        m_server.Slots().Release();
    }
}

void ClientSession::OnAcknowledgement(const Bytes& message)
{
    // One that was not asked for would have the server run ahead of its client.
    ReferencePushAck ack;
    if (!Decode(message, ack))
        return;
    auto it = m_transfers.find(ack.setId);
    if (it == m_transfers.end() || it->second.inFlight == 0)
        return;
    --it->second.inFlight;
    Step(ack.setId, it->second);
}

void ClientSession::OnClosed(SessionEnd end, const std::string& why)
{
    m_closed = true;
    if (!why.empty())
        m_server.Log(m_connection.Address(),
                     std::string(end == SessionEnd::Error ? "error: " : "closed: ") + why);
    // Every slot this client held goes back; a waiting request whose slot is already on its way
    // gives it back when it arrives (OnSlotGranted).
    for (std::size_t i = 0; i < m_transfers.size() + static_cast<std::size_t>(m_planning); ++i)
        m_server.Slots().Release();
    m_transfers.clear();
    m_planning = 0;
    for (const WaitingRequest& w : m_waiting) {
        m_server.WaitingBudget().Release(w.message.size());
        m_server.Slots().Cancel(w.ticket);
    }
    m_waiting.clear();

    SessionRecord record;
    record.time = std::time(nullptr);
    record.client = m_connection.Address();
    record.application = m_application;
    record.files = m_files;
    record.patches = m_patches;
    record.bytes = m_connection.BytesSent();
    record.seconds =
        std::chrono::duration<double>(ServerConnection::Clock::now() - m_connection.Opened()).count();
    record.end = end;
    m_server.Record(record);
}

} // namespace autopatcher

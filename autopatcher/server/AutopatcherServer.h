#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autopatcher/repository/VersionStore.h"
#include "autopatcher/server/FilePusher.h"
#include "autopatcher/server/PatchPlan.h"
#include "autopatcher/server/RequestBudget.h"
#include "autopatcher/server/ServerLimits.h"
#include "autopatcher/server/ServerLogs.h"
#include "autopatcher/server/ServerTransport.h"
#include "autopatcher/server/SessionRecord.h"
#include "autopatcher/server/SessionSlots.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

// The answers to a changelist request: ID_AUTOPATCHER_DELETION_LIST first if anything was
// deleted, then ID_AUTOPATCHER_CREATION_LIST (or a dated ID_AUTOPATCHER_FINISHED when nothing
// changed); or a single ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR.
struct ChangelistAnswer
{
    std::vector<Bytes> messages;
    std::string application;
    std::string note; // for the log
};

// Serves autopatcher clients (RakNet's own AutopatcherClient or ours) from a VersionStore: the
// protocol's side of every connection (a ClientSession) and what they share: the store, the
// patch-session slots and the logs. Requests are answered on the worker pool, never on a thread
// that serves sockets.
class AutopatcherServer : public ConnectionFactory
{
public:
    // Chunks a client may have unacknowledged: with two, the next chunk is on its way while the
    // client writes the last one, where one at a time leaves each side idle in turn. Clients ack
    // every push whatever arrived before it, so this needs nothing of them.
    static constexpr int kChunksInFlight = 2;
    // Patch requests of one client that may wait for a session at once.
    static constexpr std::size_t kMaxWaitingPerClient = 4;

    // A longer change list than the codec takes is cut to what it takes.
    AutopatcherServer(VersionStore& store, const SessionLimits& limits, ServerLogs logs);

    std::unique_ptr<ConnectionHandler> Accepted(ServerConnection& connection) override;
    void Refused(const std::string& address) override;

    // A 53 carrying `text`, cut to what the message holds.
    static Bytes ErrorReply(const std::string& text);

    // Called on a worker: the store may block.
    ChangelistAnswer AnswerChangelist(ByteView request);
    PatchPlan PlanPatch(ByteView request);

    const SessionLimits& Limits() const { return m_limits; }
    SessionSlots& Slots() { return m_slots; }
    RequestBudget& WaitingBudget() { return m_waitingBudget; }
    void Log(const std::string& address, const std::string& text) const;
    void Record(const SessionRecord& record) const;

private:
    VersionStore& m_store;
    const SessionLimits m_limits;
    const ServerLogs m_logs;
    SessionSlots m_slots;
    RequestBudget m_waitingBudget;
    std::atomic<std::uint32_t> m_nextSessionId{1};
};

} // namespace autopatcher

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "autopatcher/server/FilePusher.h"
#include "autopatcher/server/ServerConnection.h"

namespace autopatcher {

class AutopatcherServer;
struct PatchPlan;

// The protocol on one client's connection, from its first request to its last byte: changelist
// requests answered in order, patch requests waiting for a session slot when all are taken,
// transfers pushed a step per acknowledgement. Runs on the connection's strand.
class ClientSession : public ConnectionHandler
{
public:
    ClientSession(ServerConnection& connection, AutopatcherServer& server);

    void OnMessage(Bytes message) override;
    bool WaitingOnServer() const override;
    bool Transferring() const override { return !m_transfers.empty(); }
    void OnClosed(SessionEnd end, const std::string& why) override;

private:
    struct Transfer
    {
        std::unique_ptr<FilePusher> pusher;
        int inFlight = 0; // pushes not yet acknowledged
    };
    struct WaitingRequest
    {
        std::uint64_t id = 0;     // ours, to find it when its slot comes
        std::uint64_t ticket = 0; // the slots' queue's
        std::optional<std::uint16_t> setId;
        Bytes message;
    };

    void OnChangelistRequest(Bytes message);
    void OnPatchRequest(Bytes message);
    void OnSlotGranted(std::uint64_t id);
    void Plan(Bytes message);
    void StartTransfer(PatchPlan& plan);
    void OnAcknowledgement(const Bytes& message);
    void Step(std::uint16_t setId, Transfer& transfer);
    void SendError(const std::string& text);
    void UpdateInputHold();
    bool SetInUse(std::uint16_t setId) const;

    ServerConnection& m_connection;
    AutopatcherServer& m_server;
    std::map<std::uint16_t, Transfer> m_transfers;
    std::deque<WaitingRequest> m_waiting;
    std::uint64_t m_nextWaitingId = 1;
    int m_planning = 0; // patch requests being planned, each holding a slot
    bool m_answering = false;
    std::string m_application;
    std::uint64_t m_files = 0, m_patches = 0;
    bool m_closed = false;
};

} // namespace autopatcher

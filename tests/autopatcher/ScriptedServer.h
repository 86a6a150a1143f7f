#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "PacketizedTCP.h"
#include "autopatcher/wire/AutopatcherMessages.h"

// A PacketizedTCP server on a free loopback port whose answers a test scripts message by
// message: the stand-in for an autopatcher server, honest or hostile.
class ScriptedServer
{
public:
    using Handler = std::function<void(ScriptedServer& server, const autopatcher::Bytes& message)>;

    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();

    // On `port`, or on a free port when 0.
    bool Start(unsigned short port = 0);
    void Stop();
    unsigned short Port() const { return m_port; }

    // To the connected client, framed as PacketizedTCP frames it.
    void Send(const autopatcher::Bytes& payload);
    // Bytes straight onto the TCP stream, to forge frames.
    void SendRaw(const autopatcher::Bytes& bytes);
    void Disconnect();

    std::vector<autopatcher::Bytes> Received();

private:
    void Loop();

    Handler m_handler;
    RakNet::PacketizedTCP m_tcp;
    RakNet::SystemAddress m_client = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    unsigned short m_port = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<autopatcher::Bytes> m_received;
};

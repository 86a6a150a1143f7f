#include "ScriptedServer.h"

#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "DescriptorZero.h"
#include "Loopback.h"
#include "MessageIdentifiers.h"
#include "RakSleep.h"

using namespace autopatcher;

ScriptedServer::ScriptedServer(Handler handler) : m_handler(std::move(handler)) {}

ScriptedServer::~ScriptedServer()
{
    Stop();
}

bool ScriptedServer::Start(unsigned short atPort)
{
    DescriptorZero::Occupy();
    const auto port = atPort != 0 ? atPort : static_cast<unsigned short>(FreeLoopbackPort());
    // A port of 0 from FreeLoopbackPort counts as failure.
    if (port == 0 || !m_tcp.Start(port, 4, 0, -99999, AF_INET, "127.0.0.1"))
        return false;
    m_port = port;
    // Set before the thread starts, because Loop exits as soon as it reads false.
    m_running = true;
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void ScriptedServer::Stop()
{
    // exchange makes a second Stop, or a Stop after a failed Start, do nothing.
    if (!m_running.exchange(false))
        return;
    m_thread.join();
    m_tcp.Stop();
    DescriptorZero::Occupy();
}

void ScriptedServer::Send(const autopatcher::Bytes& payload)
{
    m_tcp.Send(reinterpret_cast<const char*>(payload.data()), static_cast<unsigned>(payload.size()), m_client,
               false);
}

void ScriptedServer::SendRaw(const autopatcher::Bytes& bytes)
{
    // TCPInterface::Send goes through the virtual SendList, which PacketizedTCP frames.
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<unsigned int>(bytes.size());
    // The qualified call skips PacketizedTCP's override, so no length prefix is added.
    m_tcp.TCPInterface::SendList(&data, &length, 1, m_client, false);
}

void ScriptedServer::Disconnect()
{
    // What was sent before goes out first: closing drops what is still queued.
    for (int i = 0; i < 500 && m_tcp.GetOutgoingDataBufferSize(m_client) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Closes even if the queue has not drained after the roughly 1 s wait.
    m_tcp.CloseConnection(m_client);
}

std::vector<autopatcher::Bytes> ScriptedServer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so a test can read it while Loop keeps appending.
    return m_received;
}

void ScriptedServer::Loop()
{
    while (m_running) {
        // Only the latest connection is kept; earlier clients are no longer addressed.
        const RakNet::SystemAddress incoming = m_tcp.HasNewIncomingConnection();
        if (incoming != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            m_client = incoming;
        m_tcp.HasLostConnection();
        for (RakNet::Packet* packet = m_tcp.Receive(); packet; packet = m_tcp.Receive()) {
            autopatcher::Bytes message(packet->data, packet->data + packet->length);
            // The packet is freed before the handler runs, so the handler sees only the copy.
            m_tcp.DeallocatePacket(packet);
            if (message.empty() || message[0] == ID_DOWNLOAD_PROGRESS)
                continue; // the transport's own progress notes
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Recorded before the handler, and the lock is released first, so a handler may
                // call Received without deadlocking on the non-recursive mutex.
                m_received.push_back(message);
            }
            m_handler(*this, message);
        }
        // Polls every 2 ms.
        RakSleep(2);
    }
}

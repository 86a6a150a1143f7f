#include "ScriptedServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.h"
#include "RakSleep.h"
#include "autopatcher/StandardInput.h"

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {}

ScriptedServer::~ScriptedServer()
{
    Stop();
}

bool ScriptedServer::Start()
{
    StandardInput::Restore();
    const auto port = static_cast<unsigned short>(FreeLoopbackPort());
    if (port == 0 || !tcp_.Start(port, 4, 0, -99999, AF_INET, "127.0.0.1"))
        return false;
    port_ = port;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void ScriptedServer::Stop()
{
    if (!running_.exchange(false))
        return;
    thread_.join();
    tcp_.Stop();
    StandardInput::Restore();
}

void ScriptedServer::Send(const autopatcher::Bytes& payload)
{
    tcp_.Send(reinterpret_cast<const char*>(payload.data()), static_cast<unsigned>(payload.size()), client_,
              false);
}

void ScriptedServer::SendRaw(const autopatcher::Bytes& bytes)
{
    // TCPInterface::Send goes through the virtual SendList, which PacketizedTCP frames.
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<unsigned int>(bytes.size());
    tcp_.TCPInterface::SendList(&data, &length, 1, client_, false);
}

void ScriptedServer::Disconnect()
{
    tcp_.CloseConnection(client_);
}

std::vector<autopatcher::Bytes> ScriptedServer::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void ScriptedServer::Loop()
{
    while (running_) {
        const RakNet::SystemAddress incoming = tcp_.HasNewIncomingConnection();
        if (incoming != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            client_ = incoming;
        tcp_.HasLostConnection();
        for (RakNet::Packet* packet = tcp_.Receive(); packet; packet = tcp_.Receive()) {
            autopatcher::Bytes message(packet->data, packet->data + packet->length);
            tcp_.DeallocatePacket(packet);
            if (message.empty() || message[0] == 30)
                continue; // the transport's own progress notes
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(message);
            }
            handler_(*this, message);
        }
        RakSleep(2);
    }
}

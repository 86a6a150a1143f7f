#pragma once

#include <cstdint>
#include <string>

#include "autopatcher/PromptTransport.h"
#include "platform/Result.h"

namespace autopatcher {

// A prompt PacketizedTCP with what a file server needs beyond RakNet's defaults: large socket send
// buffers (RakNet asks for 16 KiB, which on loopback leaves one segment in flight per delayed
// acknowledgement), the port actually bound, and a cap on the frame size a peer may announce
// (PacketizedTCP would otherwise buffer up to 4 GiB for one message).
class ServerTransport : public PromptTransport
{
public:
    static constexpr int kSendBufferBytes = 4 << 20;

    ~ServerTransport() override;

    // host: dotted IPv4 address; port 0 picks a free port.
    platform::Status Listen(const std::string& host, unsigned short port);
    unsigned short Port() const;
    void RaiseSendBuffer(const RakNet::SystemAddress& address);
    // Closes connections whose next frame announces more than maxFrameBytes.
    void CloseOversizedFrames(std::uint32_t maxFrameBytes);
    // PacketizedTCP::Receive that loses no message sent right after connecting (see the source).
    RakNet::Packet* Receive() override;

private:
    void AdoptAnnouncedConnections();
    void Unframe(DataStructures::ByteQueue& bytes, const RakNet::Packet& raw);
};

} // namespace autopatcher

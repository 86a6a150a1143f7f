#include "autopatcher/ServerTransport.h"

#include <vector>

#include <BitStream.h>
#include <TCPInterface.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "autopatcher/DescriptorZero.h"

namespace autopatcher {

ServerTransport::~ServerTransport()
{
    Shutdown();
}

platform::Status ServerTransport::Listen(const std::string& host, unsigned short port)
{
    DescriptorZero::Occupy();
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return platform::Fail("not an IPv4 address: " + host);
    // Start reports success even when the address cannot be bound; ask the socket itself.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (!Start(port, 256, 0, -99999, AF_INET, host.c_str()) || listenSocket <= 0 ||
        getsockopt(listenSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        Shutdown();
        return platform::Fail("cannot listen on " + host + ":" + std::to_string(port));
    }
    const int size = kSendBufferBytes;
    setsockopt(listenSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return {};
}

unsigned short ServerTransport::Port() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void ServerTransport::RaiseSendBuffer(const RakNet::SystemAddress& address)
{
    const int size = kSendBufferBytes;
    for (int i = 0; i < remoteClientsLength; ++i) {
        // The transport's own thread activates slots under this lock.
        remoteClients[i].isActiveMutex.Lock();
        if (remoteClients[i].isActive && remoteClients[i].systemAddress == address)
            setsockopt(remoteClients[i].socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        remoteClients[i].isActiveMutex.Unlock();
    }
}

void ServerTransport::CloseOversizedFrames(std::uint32_t maxFrameBytes)
{
    std::vector<RakNet::SystemAddress> tooLarge;
    for (unsigned i = 0; i < connections.Size(); ++i) {
        std::uint32_t length = 0;
        if (!connections[i]->ReadBytes(reinterpret_cast<char*>(&length), sizeof length, true))
            continue;
        if (RakNet::BitStream::DoEndianSwap())
            RakNet::BitStream::ReverseBytesInPlace(reinterpret_cast<unsigned char*>(&length), sizeof length);
        if (length > maxFrameBytes)
            tooLarge.push_back(connections.GetKeyAtIndex(i));
    }
    for (const RakNet::SystemAddress& address : tooLarge)
        CloseConnection(address);
}

// PacketizedTCP::Receive, except for one thing: RakNet's framing layer drops the bytes of a
// connection it has not been told of yet, and it takes at most one announcement of a new
// connection per call. Clients that send their request the moment they are connected (several
// at once, or on a slow server) lost it that way and waited forever. The socket thread announces
// a connection before it reads from it, so here a message from an unknown connection first takes
// every announcement queued. (RakNet's progress notices for partial frames are left out: nothing
// on the server reads them.)
RakNet::Packet* ServerTransport::Receive()
{
    AdoptAnnouncedConnections();
    PushNotificationsToQueues(); // lost, failed and completed connections
    for (unsigned i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->Update();
    if (RakNet::Packet* ready = ReturnOutgoingPacket())
        return ready;
    while (RakNet::Packet* raw = ReceiveInt()) {
        if (!raw->deleteData) { // handed back by the program itself, already a whole message
            waitingPackets.Push(raw, _FILE_AND_LINE_);
            continue;
        }
        if (!connections.Has(raw->systemAddress))
            AdoptAnnouncedConnections();
        if (connections.Has(raw->systemAddress))
            Unframe(*connections.Get(raw->systemAddress), *raw);
        DeallocatePacket(raw);
    }
    return ReturnOutgoingPacket();
}

// Appends what arrived to the connection's bytes and queues every whole message in them: a
// 32-bit length in network order, then that many bytes.
void ServerTransport::Unframe(DataStructures::ByteQueue& bytes, const RakNet::Packet& raw)
{
    bytes.WriteBytes(reinterpret_cast<const char*>(raw.data), raw.length, _FILE_AND_LINE_);
    for (;;) {
        std::uint32_t length = 0;
        if (!bytes.ReadBytes(reinterpret_cast<char*>(&length), sizeof length, true))
            return;
        if (RakNet::BitStream::DoEndianSwap())
            RakNet::BitStream::ReverseBytesInPlace(reinterpret_cast<unsigned char*>(&length), sizeof length);
        if (bytes.GetBytesWritten() < sizeof length + std::uint64_t{length})
            return;
        bytes.IncrementReadOffset(sizeof length);
        RakNet::Packet* message = AllocatePacket(length);
        message->systemAddress = raw.systemAddress;
        message->guid = RakNet::UNASSIGNED_RAKNET_GUID;
        message->bitSize = BYTES_TO_BITS(length);
        bytes.ReadBytes(reinterpret_cast<char*>(message->data), length, false);
        waitingPackets.Push(message, _FILE_AND_LINE_);
    }
}

void ServerTransport::AdoptAnnouncedConnections()
{
    for (RakNet::SystemAddress a = TCPInterface::HasNewIncomingConnection();
         a != RakNet::UNASSIGNED_SYSTEM_ADDRESS; a = TCPInterface::HasNewIncomingConnection()) {
        _newIncomingConnections.Push(a, _FILE_AND_LINE_);
        AddToConnectionList(a);
    }
}

} // namespace autopatcher

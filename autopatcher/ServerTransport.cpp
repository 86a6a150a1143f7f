#include "autopatcher/ServerTransport.h"

#include <vector>

#include <BitStream.h>
#include <TCPInterface.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void ServerTransport::KeepDescriptorZeroTaken()
{
    if (fcntl(0, F_GETFD) == -1)
        open("/dev/null", O_RDONLY); // takes descriptor 0
}

ServerTransport::~ServerTransport()
{
    Shutdown();
}

void ServerTransport::Shutdown()
{
    // Unused slots hold socket 0, which Stop would close once per slot; -1 makes those closes
    // harmless.
    for (int i = 0; i < remoteClientsLength; ++i)
        if (!remoteClients[i].isActive && remoteClients[i].socket == 0)
            remoteClients[i].socket = -1;
    Stop();
    KeepDescriptorZeroTaken();
}

bool ServerTransport::Listen(const std::string& host, unsigned short port, std::string& error)
{
    KeepDescriptorZeroTaken();
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    // Start reports success even when the address cannot be bound; ask the socket itself.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (!Start(port, 256, 0, -99999, AF_INET, host.c_str()) || listenSocket <= 0 ||
        getsockopt(listenSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        Shutdown();
        error = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    const int size = kSendBufferBytes;
    setsockopt(listenSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return true;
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

// RakNet's framing layer drops the bytes of a connection it has not been told of yet, and it takes
// at most one announcement of a new connection per call, looking at the socket thread's queue
// without its lock. A client that sends its request the moment it is connected could lose it that
// way and wait forever. The socket thread announces a connection before it reads from it, so a
// message from an unknown connection means its announcement is queued: take those first.
RakNet::Packet* ServerTransport::Receive()
{
    if (RakNet::Packet* raw = ReceiveInt()) {
        if (!connections.Has(raw->systemAddress))
            AdoptAnnouncedConnections();
        PushBackPacket(raw, true); // the next ReceiveInt, inside Receive, hands it out first
    }
    return PacketizedTCP::Receive();
}

void ServerTransport::AdoptAnnouncedConnections()
{
    for (RakNet::SystemAddress a = TCPInterface::HasNewIncomingConnection();
         a != RakNet::UNASSIGNED_SYSTEM_ADDRESS; a = TCPInterface::HasNewIncomingConnection()) {
        _newIncomingConnections.Push(a, _FILE_AND_LINE_);
        AddToConnectionList(a);
    }
}

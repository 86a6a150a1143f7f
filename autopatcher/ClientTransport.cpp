#include "autopatcher/ClientTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <MessageIdentifiers.h>
#include <TCPInterface.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "autopatcher/DescriptorZero.h"

namespace autopatcher {

namespace {

// What RakNet's own connect asks for.
constexpr int kReceiveBufferBytes = 256 * 1024;
// The longest wait between two looks at the stop request while connecting.
constexpr std::chrono::milliseconds kConnectSlice{50};

platform::Result<sockaddr_in> ResolveIPv4(const std::string& host, unsigned short port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
        return platform::Fail("cannot find the address of " + host + ": " + ::gai_strerror(status),
                              EHOSTUNREACH);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

platform::Error SocketError(int code)
{
    return platform::Fail(std::strerror(code), code);
}

// A non-blocking TCP socket with the receive buffer RakNet's own connect asks for; -1 and errno
// when there is none.
int OpenStreamSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int receiveBuffer = kReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return fd;
}

std::string Dotted(const sockaddr_in& address)
{
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    return dotted;
}

// Waits for a non-blocking connect that began with `error`; 0 once connected, else why not.
int WaitForConnection(int fd, int error, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& stopRequested)
{
    while (error == EINPROGRESS || error == EINTR) {
        if (stopRequested && stopRequested())
            return ECANCELED;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(std::min(left, kConnectSlice).count()));
        if (ready > 0) {
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    return error;
}

// Connects the non-blocking `fd` by `deadline`; 0 once connected, else the errno why not.
int ConnectWithin(int fd, const sockaddr_in& address, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stopRequested)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    return WaitForConnection(fd, errno, deadline, stopRequested);
}

} // namespace

platform::Status ClientTransport::Open()
{
    DescriptorZero::Occupy();
    if (!Start(0, 0, 1))
        return platform::Fail("cannot start the network transport");
    return {};
}

platform::Result<RakNet::SystemAddress> ClientTransport::ConnectTo(const std::string& host,
                                                                   unsigned short port,
                                                                   std::chrono::milliseconds timeout,
                                                                   const std::function<bool()>& stopRequested)
{
    auto address = ResolveIPv4(host, port);
    if (!address)
        return address.Failure();
    DescriptorZero::Occupy();
    const int fd = OpenStreamSocket();
    if (fd < 0)
        return SocketError(errno);
    if (const int error =
            ConnectWithin(fd, address.Value(), std::chrono::steady_clock::now() + timeout, stopRequested);
        error != 0) {
        ::close(fd);
        return SocketError(error);
    }
    // The transport's thread reads and writes with blocking calls, as on its own sockets.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Adopt(fd, Dotted(address.Value()), port);
}

// Hands a connected socket to a free connection slot, as RakNet's blocking connect does with
// the one it made.
platform::Result<RakNet::SystemAddress> ClientTransport::Adopt(int socket, const std::string& address,
                                                               unsigned short port)
{
    for (int i = 0; i < remoteClientsLength; ++i) {
        RakNet::RemoteClient& slot = remoteClients[i];
        slot.isActiveMutex.Lock();
        if (slot.isActive) {
            slot.isActiveMutex.Unlock();
            continue;
        }
        slot.SetActive(true);
        slot.socket = socket;
        slot.systemAddress.FromStringExplicitPort(address.c_str(), port);
        slot.systemAddress.systemIndex = static_cast<RakNet::SystemIndex>(i);
        m_server = slot.systemAddress;
        slot.isActiveMutex.Unlock();
        m_frames.Reset();
        m_refusal.clear();
        m_messagesReceived = 0;
        return m_server;
    }
    ::close(socket);
    return platform::Fail("the transport has no free connection slot", EMFILE);
}

// PacketizedTCP::Receive, with the framing read by FrameReader: a peer other than the server
// gets nothing through, and a message that announces too much closes the connection before it
// is kept.
RakNet::Packet* ClientTransport::Receive()
{
    PushNotificationsToQueues();
    for (unsigned i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->Update();
    if (RakNet::Packet* ready = ReturnOutgoingPacket())
        return ready;
    while (RakNet::Packet* raw = ReceiveInt()) {
        if (!raw->deleteData) { // handed back by a plug-in, already a whole message
            waitingPackets.Push(raw, _FILE_AND_LINE_);
            continue;
        }
        if (raw->systemAddress == m_server && m_refusal.empty())
            Take(*raw);
        DeallocatePacket(raw);
    }
    return ReturnOutgoingPacket();
}

void ClientTransport::Take(const RakNet::Packet& raw)
{
    m_bytesReceived += raw.length;
    std::vector<FrameReader::Message> messages;
    const platform::Status framed = m_frames.Append(raw.data, raw.length, messages);
    for (const FrameReader::Message& message : messages) {
        if (message.empty() || message[0] != ID_DOWNLOAD_PROGRESS)
            ++m_messagesReceived;
        RakNet::Packet* packet = AllocatePacket(static_cast<unsigned>(message.size()));
        if (!message.empty())
            std::memcpy(packet->data, message.data(), message.size());
        packet->systemAddress = m_server;
        waitingPackets.Push(packet, _FILE_AND_LINE_);
    }
    if (!framed) {
        m_refusal = framed.Message();
        CloseConnection(m_server);
    }
}

} // namespace autopatcher

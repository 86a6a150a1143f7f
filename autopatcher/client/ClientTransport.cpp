#include "autopatcher/client/ClientTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <MessageIdentifiers.h>
#include <RakMemoryOverride.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace autopatcher {

namespace {

// The longest wait between two looks at the stop request while connecting.
constexpr std::chrono::milliseconds kConnectSlice{50};
// What is left of a message from this size on is read straight into its block; smaller
// messages come through the staging buffer, many per read.
constexpr std::size_t kStagingBytes = 64 * 1024;
// Bytes read in one Receive at most, so that the owner keeps looking at its stop request.
constexpr std::size_t kReadBudget = 16u << 20;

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

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

ClientTransport::ClientTransport() : m_staging(kStagingBytes) {}

ClientTransport::~ClientTransport()
{
    CloseSocket();
    // Started without RakNet's thread: ended here, so that TCPInterface's Stop has nothing to wait for.
    if (isStarted.GetValue() > 0)
        isStarted.Decrement();
    DetachPlugin(&m_watch);
}

platform::Status ClientTransport::Open()
{
    // Marked started so that RakNet hands on the packets plug-ins push back.
    if (isStarted.GetValue() == 0)
        isStarted.Increment();
    AttachPlugin(&m_watch);
    return {};
}

platform::Result<RakNet::SystemAddress> ClientTransport::ConnectTo(const std::string& host,
                                                                   unsigned short port,
                                                                   std::chrono::milliseconds timeout,
                                                                   const std::function<bool()>& stopRequested)
{
    if (m_socket >= 0)
        return platform::Fail("the transport is already connected", EISCONN);
    auto address = ResolveIPv4(host, port);
    if (!address)
        return address.Failure();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SocketError(errno);
    if (const int error =
            ConnectWithin(fd, address.Value(), std::chrono::steady_clock::now() + timeout, stopRequested);
        error != 0) {
        ::close(fd);
        return SocketError(error);
    }
    return Adopt(fd, Dotted(address.Value()), port);
}

platform::Result<RakNet::SystemAddress> ClientTransport::Adopt(int socket, const std::string& address,
                                                               unsigned short port)
{
    m_socket = socket;
    m_server = RakNet::SystemAddress();
    m_server.FromStringExplicitPort(address.c_str(), port);
    m_server.systemIndex = 0;
    m_frames.Reset();
    m_refusal.clear();
    m_lost = false;
    m_lostTold = false;
    m_output.clear();
    m_outputSent = 0;
    m_messagesReceived = 0;
    return m_server;
}

// PacketizedTCP::Receive for the one connection: the plug-ins' packets first, then what the
// socket has.
RakNet::Packet* ClientTransport::Receive()
{
    UpdatePlugins();
    if (RakNet::Packet* ready = ReturnOutgoingPacket())
        return ready;
    ReadSocket();
    if (RakNet::Packet* ready = ReturnOutgoingPacket())
        return ready;
    // A plug-in may finish its work with what it just took and say so from its Update (a run's
    // end is raised there): asked now, not after the owner's next wait.
    UpdatePlugins();
    return ReturnOutgoingPacket();
}

void ClientTransport::UpdatePlugins()
{
    for (unsigned i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->Update();
    // Packets a plug-in pushed back come before the socket's next ones.
    while (RakNet::Packet* pushed = ReceiveInt())
        waitingPackets.Push(pushed, _FILE_AND_LINE_);
}

void ClientTransport::ReadSocket()
{
    std::vector<FrameReader::Message> messages;
    std::size_t taken = 0;
    while (m_socket >= 0 && messages.empty() && taken < kReadBudget) {
        const std::span<std::uint8_t> room = m_frames.Room();
        const bool direct = room.size() >= kStagingBytes;
        std::uint8_t* into = direct ? room.data() : m_staging.data();
        const std::size_t capacity = direct ? room.size() : m_staging.size();
        const ssize_t got = ::recv(m_socket, into, capacity, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && WouldBlock(errno))
            break;
        if (got <= 0) {
            m_lost = true;
            break;
        }
        const auto length = static_cast<std::size_t>(got);
        m_bytesReceived += length;
        taken += length;
        const platform::Status framed =
            direct ? m_frames.Filled(length, messages) : m_frames.Append(into, length, messages);
        Deliver(messages);
        if (!framed)
            Refuse(framed.Message());
    }
}

// Each message becomes a packet that owns the message's block: no copy on the way to the plug-ins.
void ClientTransport::Deliver(std::vector<FrameReader::Message>& messages)
{
    for (FrameReader::Message& message : messages) {
        if (message.empty() || message[0] != ID_DOWNLOAD_PROGRESS)
            ++m_messagesReceived;
        auto* packet = RakNet::OP_NEW<RakNet::Packet>(_FILE_AND_LINE_);
        packet->systemAddress = m_server;
        packet->guid = RakNet::UNASSIGNED_RAKNET_GUID;
        packet->length = static_cast<unsigned>(message.size());
        packet->bitSize = BYTES_TO_BITS(packet->length);
        packet->data = message.Release();
        // As TCPInterface::AllocatePacket marks it: DeallocatePacket frees the data and the packet.
        packet->deleteData = false;
        packet->wasGeneratedLocally = false;
        waitingPackets.Push(packet, _FILE_AND_LINE_);
    }
}

void ClientTransport::Refuse(const std::string& why)
{
    m_refusal = why;
    TCPInterface::CloseConnection(m_server);
}

bool ClientTransport::ConnectionLost()
{
    if (m_lost && !m_lostTold) {
        m_lostTold = true;
        CloseSocket();
        for (unsigned i = 0; i < messageHandlerList.Size(); ++i)
            messageHandlerList[i]->OnClosedConnection(m_server, RakNet::UNASSIGNED_RAKNET_GUID,
                                                      RakNet::LCR_DISCONNECTION_NOTIFICATION);
    }
    return m_lost;
}

void ClientTransport::Send(const char* data, unsigned length, const RakNet::SystemAddress& to, bool broadcast)
{
    SendList(&data, &length, 1, to, broadcast);
}

bool ClientTransport::SendList(const char** data, const unsigned* lengths, int count,
                               const RakNet::SystemAddress& to, bool broadcast)
{
    (void)broadcast; // there is one connection
    if (m_socket < 0 || to != m_server || data == nullptr)
        return false;
    std::uint32_t total = 0;
    for (int i = 0; i < count; ++i)
        total += lengths[i];
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(total >> 24),
                                    static_cast<std::uint8_t>(total >> 16),
                                    static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
    m_output.insert(m_output.end(), header, header + sizeof header);
    for (int i = 0; i < count; ++i)
        m_output.insert(m_output.end(), data[i], data[i] + lengths[i]);
    FlushOutgoing();
    return true;
}

void ClientTransport::FlushOutgoing()
{
    while (m_socket >= 0 && m_outputSent < m_output.size()) {
        const ssize_t sent = ::send(m_socket, m_output.data() + m_outputSent, m_output.size() - m_outputSent,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && WouldBlock(errno))
            return;
        if (sent <= 0) {
            m_lost = true;
            m_output.clear();
            m_outputSent = 0;
            return;
        }
        m_outputSent += static_cast<std::size_t>(sent);
    }
    m_output.clear();
    m_outputSent = 0;
}

bool ClientTransport::PacketsWaiting() const
{
    return !waitingPackets.IsEmpty() || !headPush.IsEmpty() || !tailPush.IsEmpty();
}

void ClientTransport::Wait(std::chrono::milliseconds timeout)
{
    if (m_socket < 0 || PacketsWaiting()) {
        if (!PacketsWaiting() && timeout.count() > 0)
            ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return;
    }
    pollfd ready{m_socket, static_cast<short>(POLLIN | (PendingOutput() > 0 ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) > 0 && (ready.revents & POLLOUT))
        FlushOutgoing();
}

void ClientTransport::Close(std::chrono::milliseconds linger)
{
    if (m_socket < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + linger;
    FlushOutgoing();
    while (m_socket >= 0 && PendingOutput() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd writable{m_socket, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()));
        FlushOutgoing();
    }
    // Tells the plug-ins, as PacketizedTCP's close does; the watch then closes the socket.
    TCPInterface::CloseConnection(m_server);
    CloseSocket();
}

void ClientTransport::CloseSocket()
{
    if (m_socket < 0)
        return;
    // What was sent still leaves, and the server reads an orderly end after it.
    ::shutdown(m_socket, SHUT_WR);
    ::close(m_socket);
    m_socket = -1;
}

void ClientTransport::CloseWatch::OnClosedConnection(const RakNet::SystemAddress& address,
                                                     RakNet::RakNetGUID guid,
                                                     RakNet::PI2_LostConnectionReason reason)
{
    (void)guid;
    (void)reason;
    if (address == m_owner.m_server)
        m_owner.CloseSocket();
}

} // namespace autopatcher

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <PacketizedTCP.h>
#include <PluginInterface2.h>

#include "autopatcher/wire/FrameReader.h"
#include "platform/Result.h"

namespace autopatcher {

// The patch client's transport: PacketizedTCP on the wire and to its plug-ins, but the one
// connection it makes is read and written on the owner's thread. RakNet's socket thread polls
// every 30 ms, copies each read three times before a plug-in sees it and takes over 100 ms to
// stop; here a read waits for nothing, a large message is received straight into the block its
// packet hands on, and closing takes no sleep. No socket listens; each message's announced
// length is judged before its bytes are kept.
class ClientTransport : public RakNet::PacketizedTCP
{
public:
    ClientTransport();
    ~ClientTransport() override;
    ClientTransport(const ClientTransport&) = delete;
    ClientTransport& operator=(const ClientTransport&) = delete;

    // Readies the plug-in interface; nothing listens and no thread starts.
    platform::Status Open();
    // Connects to `host` (a name or dotted IPv4 address) within `timeout`, giving up early when
    // `stopRequested` says so. The failure's code is the errno: ECONNREFUSED, ETIMEDOUT (the
    // deadline), ECANCELED (stopped), EHOSTUNREACH and the like.
    platform::Result<RakNet::SystemAddress> ConnectTo(const std::string& host, unsigned short port,
                                                      std::chrono::milliseconds timeout,
                                                      const std::function<bool()>& stopRequested);
    // Judges each message's announced length; a refusal closes the connection.
    void SetLengthCheck(FrameReader::LengthCheck check) { m_frames.SetLengthCheck(std::move(check)); }
    // Why the transport closed the connection itself; empty while it has not.
    const std::string& Refusal() const { return m_refusal; }
    // Bytes and whole messages taken from the server so far.
    std::uint64_t BytesReceived() const { return m_bytesReceived; }
    std::uint64_t MessagesReceived() const { return m_messagesReceived; }
    // True once the server closed the connection or it broke; the plug-ins hear of it the first
    // time this is asked, after every message that came before it was read.
    bool ConnectionLost();
    // Bytes queued for the server that the socket has not taken yet.
    std::size_t PendingOutput() const { return m_output.size() - m_outputSent; }
    // Writes as much queued output as the socket takes now.
    void FlushOutgoing();
    // Returns once the server's bytes can be read, queued output can move, a packet is waiting or
    // `timeout` has passed, whichever comes first.
    void Wait(std::chrono::milliseconds timeout);
    // Lets queued output leave (for at most `linger`), then closes the connection.
    void Close(std::chrono::milliseconds linger);

    RakNet::Packet* Receive() override;
    void Send(const char* data, unsigned length, const RakNet::SystemAddress& to, bool broadcast) override;
    bool SendList(const char** data, const unsigned* lengths, int count, const RakNet::SystemAddress& to,
                  bool broadcast) override;

private:
    // Hears a plug-in close the connection through TCPInterface::CloseConnection, which is not
    // virtual and so reaches this transport only as a notice to its plug-ins.
    class CloseWatch : public RakNet::PluginInterface2
    {
    public:
        explicit CloseWatch(ClientTransport& owner) : m_owner(owner) {}
        void OnClosedConnection(const RakNet::SystemAddress& address, RakNet::RakNetGUID guid,
                                RakNet::PI2_LostConnectionReason reason) override;

    private:
        ClientTransport& m_owner;
    };

    platform::Result<RakNet::SystemAddress> Adopt(int socket, const std::string& address,
                                                  unsigned short port);
    // Lets the plug-ins work and takes the packets they pushed back.
    void UpdatePlugins();
    // Reads until a message is whole, the socket has nothing more or the connection ends.
    void ReadSocket();
    void Deliver(std::vector<FrameReader::Message>& messages);
    void Refuse(const std::string& why);
    void CloseSocket();
    bool PacketsWaiting() const;

    CloseWatch m_watch{*this};
    int m_socket = -1;
    RakNet::SystemAddress m_server = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    FrameReader m_frames;
    std::vector<std::uint8_t> m_staging; // small messages are read through it, several at a time
    std::vector<std::uint8_t> m_output;
    std::size_t m_outputSent = 0;
    std::string m_refusal;
    bool m_lost = false;
    bool m_lostTold = false;
    std::uint64_t m_bytesReceived = 0;
    std::uint64_t m_messagesReceived = 0;
};

} // namespace autopatcher

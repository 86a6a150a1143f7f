#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "autopatcher/FrameReader.h"
#include "autopatcher/PromptTransport.h"
#include "platform/Result.h"

namespace autopatcher {

// The patch client's transport: no listening socket, one connection that it makes itself (so
// that it knows why a connection failed and can give up at a deadline), and only the server's
// bytes taken in, each message's announced length judged before its bytes are kept.
class ClientTransport : public PromptTransport
{
public:
    // Starts the transport's thread; nothing listens.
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

    RakNet::Packet* Receive() override;

private:
    platform::Result<RakNet::SystemAddress> Adopt(int socket, const std::string& address,
                                                  unsigned short port);
    void Take(const RakNet::Packet& raw);

    RakNet::SystemAddress m_server = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    FrameReader m_frames;
    std::string m_refusal;
    std::uint64_t m_bytesReceived = 0;
    std::uint64_t m_messagesReceived = 0;
};

} // namespace autopatcher

#pragma once

#include <PacketizedTCP.h>

namespace autopatcher {

// PacketizedTCP whose owner moves bytes without waiting for RakNet's socket thread. That thread
// only writes what was queued before it entered select(), and once idle it sleeps 30 ms between
// polls; a file transfer that waits for one acknowledgement per chunk pays both on every chunk.
class PromptTransport : public RakNet::PacketizedTCP
{
public:
    ~PromptTransport() override;

    // Writes as much queued outgoing data as the sockets take now, without blocking.
    void FlushOutgoing();
    // Waits up to `ms` for a socket with queued data to accept more, then ends the socket thread's
    // idle sleep so it reads what has arrived. Stands in for RakSleep in the owner's loop.
    void Wait(int ms);
    // Stop, without RakNet closing descriptor 0 for every connection slot that holds no socket.
    void Shutdown();
};

} // namespace autopatcher

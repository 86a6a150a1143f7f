#pragma once

#include <PacketizedTCP.h>

namespace autopatcher {

// PacketizedTCP whose owner moves bytes without waiting for RakNet's socket thread. That thread
// only writes what was queued before it entered select(), and once idle it sleeps 30 ms between
// polls; a file transfer that waits for one acknowledgement per chunk pays both on every chunk.
class PromptTransport : public RakNet::PacketizedTCP
{
public:
    // Writes as much queued outgoing data as the sockets take now, without blocking.
    void FlushOutgoing();
    // Waits up to `ms` for a socket with queued data to accept more, then ends the socket thread's
    // idle sleep so it reads what has arrived. Stands in for RakSleep in the owner's loop.
    void Wait(int ms);
    // Connect(host, port, true), after which the new socket belongs to its connection alone. RakNet
    // keeps a blocking connect's socket in its list of attempts to abort, so Stop() would close it
    // while the socket thread may still be sending on it, and close the number again later, when it
    // may belong to another file of the process.
    RakNet::SystemAddress ConnectBlocking(const char* host, unsigned short port);
};

} // namespace autopatcher

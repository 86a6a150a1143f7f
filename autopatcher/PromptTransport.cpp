#include "autopatcher/PromptTransport.h"

#include <vector>

#include <RakSleep.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "autopatcher/DescriptorZero.h"

// RakSleep waits on this condition variable with a timeout and nothing else signals it, so a
// broadcast ends every RakSleep early; sleepers treat that like their time running out.
extern pthread_cond_t fakeCond;

namespace autopatcher {

void PromptTransport::FlushOutgoing()
{
    for (int i = 0; i < remoteClientsLength; ++i) {
        RakNet::RemoteClient& rc = remoteClients[i];
        // The same lock order as RakNet's own deactivation: active flag, then the outgoing queue.
        rc.isActiveMutex.Lock();
        if (rc.isActive && rc.socket > 0) {
            rc.outgoingDataMutex.Lock();
            while (rc.outgoingData.GetBytesWritten() > 0) {
                unsigned contiguous = 0;
                const char* bytes = rc.outgoingData.PeekContiguousBytes(&contiguous);
                const ssize_t sent = ::send(rc.socket, bytes, contiguous, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                rc.outgoingData.IncrementReadOffset(static_cast<unsigned>(sent));
            }
            rc.outgoingDataMutex.Unlock();
        }
        rc.isActiveMutex.Unlock();
    }
}

void PromptTransport::Wait(int ms)
{
    std::vector<pollfd> fds;
    for (int i = 0; i < remoteClientsLength; ++i) {
        RakNet::RemoteClient& rc = remoteClients[i];
        rc.isActiveMutex.Lock();
        if (rc.isActive && rc.socket > 0) {
            rc.outgoingDataMutex.Lock();
            if (rc.outgoingData.GetBytesWritten() > 0)
                fds.push_back(pollfd{rc.socket, POLLOUT, 0});
            rc.outgoingDataMutex.Unlock();
        }
        rc.isActiveMutex.Unlock();
    }
    if (fds.empty())
        RakSleep(static_cast<unsigned>(ms));
    else
        ::poll(fds.data(), fds.size(), ms);
    pthread_cond_broadcast(&fakeCond);
    FlushOutgoing();
}

PromptTransport::~PromptTransport()
{
    Shutdown();
}

void PromptTransport::Shutdown()
{
    // Unused slots hold socket 0 (a closed connection's slot too), which Stop would close once per
    // slot; -1 makes those closes harmless.
    for (int i = 0; i < remoteClientsLength; ++i) {
        remoteClients[i].isActiveMutex.Lock();
        if (!remoteClients[i].isActive && remoteClients[i].socket == 0)
            remoteClients[i].socket = -1;
        remoteClients[i].isActiveMutex.Unlock();
    }
    Stop();
    DescriptorZero::Occupy();
}

} // namespace autopatcher

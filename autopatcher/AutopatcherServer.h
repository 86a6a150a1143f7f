#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <FileList.h>
#include <IncrementalReadInterface.h>
#include <PluginInterface2.h>

#include "autopatcher/AutopatcherMessages.h"
#include "autopatcher/VersionStore.h"

namespace RakNet {
class FileListTransfer;
}
namespace autopatcher {

// Serves autopatcher clients (RakNet's own AutopatcherClient or ours) from a VersionStore, as a
// plug-in of a PacketizedTCP transport next to a FileListTransfer, which must be attached
// after this plug-in (so unexpected acknowledgements can be dropped before it sees them).
// Everything runs on the thread that calls the transport's Receive(); files and patches are read
// from the store chunk by chunk at the offset asked for.
class AutopatcherServer : public RakNet::PluginInterface2,
                          public RakNet::FileListProgress,
                          public RakNet::IncrementalReadInterface
{
public:
    // With two chunks in flight a client holds about five in memory at its peak.
    static constexpr unsigned kDefaultChunkBytes = 8u << 20;
    static constexpr std::size_t kMaxQueued = 1000;

    explicit AutopatcherServer(VersionStore& store);
    ~AutopatcherServer() override;

    void SetFileListTransferPlugin(RakNet::FileListTransfer* transfer);
    // Patch sessions sending at once; more requests wait in arrival order. 0: no limit.
    void SetMaxConcurrentUsers(unsigned users) { m_maxUsers = users; }
    void SetChunkSize(unsigned bytes) { m_chunkBytes = bytes; }
    // One line per answered request, for the server's console.
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

    std::size_t WorkingCount() const { return m_sessions.size(); }
    std::size_t QueuedCount() const { return m_queue.size(); }

    void Update() override;
    RakNet::PluginReceiveResult OnReceive(RakNet::Packet* packet) override;
    void OnClosedConnection(const RakNet::SystemAddress& address, RakNet::RakNetGUID guid,
                            RakNet::PI2_LostConnectionReason reason) override;

    void OnFilePush(const char* fileName, unsigned int fileLengthBytes, unsigned int offset,
                    unsigned int bytesBeingSent, bool done, RakNet::SystemAddress targetSystem,
                    unsigned short setId) override;
    void OnFilePushesComplete(RakNet::SystemAddress systemAddress, unsigned short setId) override;
    void OnSendAborted(RakNet::SystemAddress systemAddress) override;

    unsigned int GetFilePart(const char* filename, unsigned int startReadBytes, unsigned int numBytesToRead,
                             void* preallocatedDestination, FileListNodeContext context) override;

private:
    // Chunks a client may have unacknowledged: with two, the next chunk is read and on its way
    // while the client writes the last one, where one at a time leaves each side idle in turn.
    // Clients ack every push whatever arrived before it, so this needs nothing of them.
    static constexpr int kChunksInFlight = 2;

    struct Session
    {
        RakNet::SystemAddress address;
        std::uint16_t setId = 0;
        std::uint32_t id = 0;
        int chunksInFlight = 0; // pushed and not yet acknowledged
    };
    struct QueuedRequest
    {
        RakNet::SystemAddress address;
        autopatcher::Bytes payload;
    };

    void OnChangelistRequest(const RakNet::SystemAddress& address, const autopatcher::Bytes& payload);
    void OnPatchRequest(const RakNet::SystemAddress& address, const autopatcher::Bytes& payload);
    void Send(const RakNet::SystemAddress& address, const autopatcher::Bytes& payload);
    void SendError(const RakNet::SystemAddress& address, const std::string& text);
    void Log(const RakNet::SystemAddress& address, const std::string& text);
    Session* FindSession(const RakNet::SystemAddress& address, std::uint16_t setId);

    VersionStore& m_store;
    RakNet::FileListTransfer* m_transfer = nullptr;
    unsigned m_maxUsers = 0;
    unsigned m_chunkBytes = kDefaultChunkBytes;
    std::function<void(const std::string&)> m_log;
    std::vector<Session> m_sessions;
    std::deque<QueuedRequest> m_queue;
    std::vector<RakNet::SystemAddress> m_toClose;
    std::map<std::uint32_t, RakNet::SystemAddress> m_sessionAddresses;
    std::uint32_t m_nextSessionId = 1;
};

} // namespace autopatcher

#include "autopatcher/AutopatchService.h"

#include <memory>

#include <FileListTransfer.h>

#include "autopatcher/AutopatcherServer.h"
#include "autopatcher/FileVersionStore.h"
#include "autopatcher/PgVersionStore.h"
#include "autopatcher/Repository.h"
#include "autopatcher/ServerTransport.h"

namespace autopatcher {

platform::Status AutopatchService::Run(const ServeOptions& options, const std::atomic<bool>& stop)
{
    Repository repository;
    std::unique_ptr<VersionStore> store;
    if (!options.postgres.empty()) {
        auto database = std::make_unique<PgVersionStore>(options.postgres);
        if (auto opened = database->Open(); !opened)
            return opened;
        store = std::move(database);
    } else {
        if (auto opened = repository.Open(options.repository, false); !opened)
            return opened;
        store = std::make_unique<FileVersionStore>(repository);
    }

    // The plug-ins outlive the transport, whose destructor still calls them.
    AutopatcherServer server(*store);
    RakNet::FileListTransfer transfer;
    ServerTransport transport;
    server.SetMaxConcurrentUsers(options.maxUsers);
    server.SetChunkSize(options.chunkBytes);
    server.SetLog(options.log);
    // The server sees acknowledgements before the transfer does.
    transport.AttachPlugin(&server);
    transport.AttachPlugin(&transfer);
    server.SetFileListTransferPlugin(&transfer);
    if (auto listening = transport.Listen(options.host, options.port); !listening) {
        transport.Shutdown();
        transport.DetachPlugin(&transfer);
        transport.DetachPlugin(&server);
        return listening;
    }
    if (options.onListening)
        options.onListening(transport.Port());

    while (!stop.load()) {
        bool busy = false;
        while (RakNet::Packet* packet = transport.Receive()) {
            transport.DeallocatePacket(packet);
            busy = true;
        }
        for (RakNet::SystemAddress a = transport.HasNewIncomingConnection();
             a != RakNet::UNASSIGNED_SYSTEM_ADDRESS; a = transport.HasNewIncomingConnection()) {
            transport.RaiseSendBuffer(a);
            busy = true;
        }
        while (transport.HasLostConnection() != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            busy = true;
        transport.CloseOversizedFrames(options.maxRequestBytes);
        transport.FlushOutgoing();
        if (!busy)
            transport.Wait(5);
    }
    transport.Shutdown();
    transport.DetachPlugin(&transfer);
    transport.DetachPlugin(&server);
    server.SetFileListTransferPlugin(nullptr);
    return {};
}

} // namespace autopatcher

#include "autopatcher/AutopatchService.h"

#include <FileListTransfer.h>

#include "autopatcher/AutopatcherServer.h"
#include "autopatcher/Repository.h"
#include "autopatcher/ServerTransport.h"

namespace autopatcher {

bool AutopatchService::Run(const ServeOptions& options, const std::atomic<bool>& stop, std::string& error)
{
    Repository repository;
    if (!repository.Open(options.repository, false, error))
        return false;

    // The plug-ins outlive the transport, whose destructor still calls them.
    AutopatcherServer server(repository);
    RakNet::FileListTransfer transfer;
    ServerTransport transport;
    server.SetMaxConcurrentUsers(options.maxUsers);
    server.SetChunkSize(options.chunkBytes);
    server.SetLog(options.log);
    // The server sees acknowledgements before the transfer does.
    transport.AttachPlugin(&server);
    transport.AttachPlugin(&transfer);
    server.SetFileListTransferPlugin(&transfer);
    if (!transport.Listen(options.host, options.port, error)) {
        transport.Shutdown();
        transport.DetachPlugin(&transfer);
        transport.DetachPlugin(&server);
        return false;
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
    return true;
}

} // namespace autopatcher

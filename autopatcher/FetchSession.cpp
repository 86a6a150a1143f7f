/*
 * Runs one patch session from a single thread. It attaches an AutopatcherClient and a
 * FileListTransfer to a PromptTransport and connects on a helper thread. It then polls: once
 * connected it asks the client to patch once, and it drains packets until a terminal message
 * arrives. It also stops on a lost connection, on the connect deadline, or when m_lastActivity
 * goes stale. The transfer calls OnFile and OnFileProgress during Receive, refreshing that
 * activity time, and OnFile also prints each notice. Teardown ends the connect thread, lets
 * pending output drain, and closes the connection before stopping the transport.
 */
#include "autopatcher/FetchSession.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "AutopatcherPatchContext.h"
#include "FileListTransfer.h"
#include "MessageIdentifiers.h"
#include "RakSleep.h"
#include "autopatcher/AutopatcherClient.h"
#include "autopatcher/AutopatcherMessages.h"
#include "autopatcher/PromptTransport.h"
#include "autopatcher/StandardInput.h"

namespace autopatcher {

namespace {

// Seconds on the steady clock; only differences are used, so the epoch does not matter.
double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string FetchSession::NoticeLine(int kind, const std::string& name)
{
    switch (kind) {
    case PC_NOTICE_FILE_DOWNLOADED:
        return "received " + name;
    case PC_NOTICE_FILE_DOWNLOADED_PATCH:
        return "received patch " + name;
    case PC_WRITE_FILE:
        return "written " + name;
    // Both hash notices print the same line.
    case PC_HASH_1_WITH_PATCH:
    case PC_HASH_2_WITH_PATCH:
        return "patched " + name;
    case PC_NOTICE_WILL_COPY_ON_RESTART:
        return "in use, replaced on restart " + name;
    case PC_ERROR_FILE_WRITE_FAILURE:
        return "write failure " + name;
    case PC_ERROR_PATCH_TARGET_MISSING:
        return "patch target missing " + name;
    case PC_ERROR_PATCH_APPLICATION_FAILURE:
        return "patch failure " + name;
    case PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE:
        return "checksum failure " + name;
    // Unknown kinds still produce a line, carrying the numeric kind.
    default:
        return "notice " + std::to_string(kind) + " " + name;
    }
}

bool FetchSession::OnFile(OnFileStruct* onFileStruct)
{
    // File notices count as activity for the stall timer in Run.
    m_lastActivity = Now();
    m_out(NoticeLine(onFileStruct->context.op, onFileStruct->fileName));
    return false;
}

void FetchSession::OnFileProgress(FileProgressStruct* fps)
{
    (void)fps;
    m_lastActivity = Now();
}

FetchSession::Result FetchSession::Run(const Options& options, const LineSink& out)
{
    // Kept in a member so the transfer callbacks can print while Run is active.
    m_out = out;
    AutopatcherClient client;
    RakNet::FileListTransfer transfer;
    client.SetFileListTransferPlugin(&transfer);
    client.SetFullVerify(options.verify);
    StandardInput::Restore();
    PromptTransport tcp;
    Result result;
    // One outgoing connection and no listening socket.
    if (!tcp.Start(0, 0, 1)) {
        result.message = "cannot open a TCP socket";
        return result;
    }
    tcp.AttachPlugin(&client);
    tcp.AttachPlugin(&transfer);
    const std::string where = options.host + ":" + std::to_string(options.port);
    // RakNet's non-blocking connect reads freed memory in its helper thread; a blocking connect
    // on a thread of our own, cut short by Stop() at the deadline, does the same job.
    std::atomic<bool> connectEnded{false};
    std::atomic<bool> connectFailed{false};
    // Captures tcp and options by reference, and is joined before Run returns. connectFailed is
    // stored before connectEnded.
    std::thread connector([&] {
        const RakNet::SystemAddress address = tcp.ConnectBlocking(options.host.c_str(), options.port);
        connectFailed = address == RakNet::UNASSIGNED_SYSTEM_ADDRESS;
        connectEnded = true;
    });

    const std::string restartFile = options.directory + "/" + kRestartFileName;
    RakNet::SystemAddress server = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    bool requested = false;
    bool done = false;
    const double start = Now();
    m_lastActivity = start;
    while (!done) {
        // The completed address is kept in server, so later iterations still know it.
        const RakNet::SystemAddress connected = tcp.HasCompletedConnectionAttempt();
        if (connected != RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            server = connected;
        if (server == RakNet::UNASSIGNED_SYSTEM_ADDRESS) {
            // The connect deadline is measured from start and applies only until a server is
            // known.
            if (connectFailed || Now() - start > options.connectTimeout) {
                result.message = "cannot reach the server at " + where;
                break;
            }
        }
        if (server != RakNet::UNASSIGNED_SYSTEM_ADDRESS && !requested) {
            requested = true;
            m_lastActivity = Now();
            // Passes this as the callback, so OnFile and OnFileProgress run inside tcp.Receive on
            // this thread.
            if (!client.PatchApplication(options.application.c_str(), options.directory.c_str(),
                                         options.lastUpdateDate, server, this, restartFile.c_str(),
                                         options.restartProgram.c_str())) {
                result.message = "cannot start the update of " + options.directory;
                break;
            }
        }
        // Stops at the first terminal message; packets queued behind it are left unread.
        for (RakNet::Packet* packet = tcp.Receive(); packet && !done; packet = tcp.Receive()) {
            m_lastActivity = Now();
            switch (packet->data[0]) {
            case ID_AUTOPATCHER_FINISHED:
                done = true;
                // Finishing with failed files lists each one but leaves exitCode at 1.
                if (client.FailedFiles().empty()) {
                    result.exitCode = 0;
                    result.message = "finished";
                } else {
                    for (const auto& [name, why] : client.FailedFiles())
                        m_out("not updated " + name + ": " + why);
                    result.message = std::to_string(client.FailedFiles().size()) +
                                     " file(s) could not be brought up to date";
                }
                break;
            case ID_AUTOPATCHER_RESTART_APPLICATION:
                done = true;
                result.exitCode = 3;
                result.message = "restart needed: " + restartFile;
                break;
            case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR: {
                done = true;
                autopatcher::RepositoryError error;
                // A malformed message ends the session all the same, with what text could be read.
                (void)autopatcher::Decode(autopatcher::ByteView(packet->data, packet->length), error);
                // Trailing line endings are stripped; for example, "disk full\r\n" becomes "disk
                // full".
                while (!error.text.empty() && (error.text.back() == '\n' || error.text.back() == '\r'))
                    error.text.pop_back();
                result.message = "repository error: " + error.text;
                break;
            }
            case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
                done = true;
                result.message = "the server does not hand out original files";
                break;
            default:
                break;
            }
            tcp.DeallocatePacket(packet);
        }
        if (done)
            break;
        // Only checked once connected.
        if (server != RakNet::UNASSIGNED_SYSTEM_ADDRESS && tcp.HasLostConnection() == server) {
            result.message = "connection to " + where + " lost";
            break;
        }
        // The stall timer runs only after the request; with a stallTimeout of 60, 61 seconds
        // without packets or notices ends the run.
        if (requested && Now() - m_lastActivity > options.stallTimeout) {
            result.message = "no progress from " + where + " for " +
                             std::to_string(int(options.stallTimeout)) + " seconds";
            break;
        }
        tcp.Wait(1);
    }
    // Stop is needed only while the connect thread is still blocked; otherwise join would wait for
    // it.
    if (!connectEnded)
        tcp.Stop(); // aborts the waiting connect
    connector.join();
    if (server != RakNet::UNASSIGNED_SYSTEM_ADDRESS) {
        // Let the last acknowledgement leave before the connection closes.
        for (int i = 0; i < 100 && tcp.GetOutgoingDataBufferSize(server) > 0; ++i)
            RakSleep(10);
        RakSleep(30);
        tcp.CloseConnection(server);
    }
    client.SetFileListTransferPlugin(nullptr);
    tcp.Stop();
    client.Clear();
    // Read after Clear, so it reflects the whole session.
    result.hashedBytes = client.HashedBytes();
    if (!client.HashCacheProblem().empty())
        m_out("hash cache " + client.HashCacheProblem());
    StandardInput::Restore();
    return result;
}

} // namespace autopatcher

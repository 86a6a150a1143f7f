#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileListTransfer.h"
#include "FileListTransferCBInterface.h"
#include "PluginInterface2.h"
#include "RakNetTypes.h"
#include "autopatcher/client/FileInstaller.h"
#include "autopatcher/client/HashCache.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/client/RequestedFile.h"
#include "autopatcher/client/RestartScript.h"
#include "autopatcher/client/TransferGuard.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "platform/Result.h"

namespace autopatcher {

// The autopatcher client as a RakNet plug-in, on the wire the same as RakNet 4.081's: it asks the
// server what changed, deletes what the server deleted, fetches whole files and patches through
// FileListTransfer, and ends each run by handing the application ID_AUTOPATCHER_FINISHED, or
// ID_AUTOPATCHER_RESTART_APPLICATION once the restart command file is written, or
// ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR. Attach it before the FileListTransfer plug-in; it puts
// its TransferGuard between the two.
class AutopatcherClient : public RakNet::PluginInterface2
{
public:
    AutopatcherClient();
    ~AutopatcherClient() override;
    AutopatcherClient(const AutopatcherClient&) = delete;
    AutopatcherClient& operator=(const AutopatcherClient&) = delete;

    void SetFileListTransferPlugin(RakNet::FileListTransfer* flt);

    // Starts a run. lastUpdateDate 0 asks for every file, so local damage is repaired too.
    // False when a run is already active or an argument is unusable.
    bool PatchApplication(const char* applicationName, const char* applicationDirectory,
                          double lastUpdateDate, RakNet::SystemAddress host,
                          RakNet::FileListTransferCBInterface* onFileCallback,
                          const char* restartOutputFilename, const char* pathToRestartExe);

    bool IsPatching() const { return m_active; }
    // The server's clock from its last answer; a later run may pass it as lastUpdateDate.
    double GetServerDate() const { return m_serverDate; }
    // Files the last run could not bring up to date, with the reason.
    const std::map<std::string, platform::Error>& FailedFiles() const { return m_failedFiles; }
    // Why a file reported as failed failed, as far as known.
    platform::Error WhyFailed(const std::string& name) const;
    // The transfer guard's judgement of the length a message from the server announces.
    platform::Status CheckAnnouncedLength(std::uint32_t announced) const;
    // Ends a run without a final message.
    void Clear();
    // Runs from now on read every local file instead of trusting the install folder's hash cache,
    // and write the cache anew: the way to repair damage that left a file's stamps as they were.
    void SetFullVerify(bool verify) { m_fullVerify = verify; }
    // Bytes of local files read for hashing in the current or last run.
    std::uint64_t HashedBytes() const { return m_hashes.HashedBytes(); }
    // Why the last run could not use the hash cache (ignored when loaded, or not saved); a problem
    // costs a rehash of every file, never a wrong answer.
    const std::string& HashCacheProblem() const { return m_hashCacheProblem; }

    void OnAttach() override;
    void OnDetach() override;
    void Update() override;
    RakNet::PluginReceiveResult OnReceive(RakNet::Packet* packet) override;
    void OnClosedConnection(const RakNet::SystemAddress& systemAddress, RakNet::RakNetGUID rakNetGUID,
                            RakNet::PI2_LostConnectionReason lostConnectionReason) override;

private:
    using FileOrder = std::vector<std::pair<std::string, RequestedFile>>;

    void OnDeletionList(RakNet::Packet* packet);
    RakNet::PluginReceiveResult OnCreationList(RakNet::Packet* packet);
    std::optional<FileOrder> OutOfDate(const autopatcher::CreationList& list);
    // Asks for `files` in the order given (the server's list order, as RakNet's client does).
    void RequestFiles(FileOrder files, double date);
    void FinishSet();
    FileOrder FilesToFetchAgain();
    void Raise(unsigned char id, const std::string& text = {});
    void Abort(const std::string& why);
    void SendBytes(const std::vector<std::uint8_t>& bytes);
    void NoteFailure(const std::string& name, const platform::Error& why);
    void RefuseFile(const std::string& name, const platform::Error& why);
    void SaveHashes();

    RakNet::FileListTransfer* m_flt = nullptr;
    TransferGuard m_guard;
    HashCache m_hashes;
    InstallTree m_tree;
    RestartScript m_restart;
    FileInstaller m_installer;

    bool m_active = false;
    bool m_wholeList = false; // the run asked for every file (no date), not for changes since one
    bool m_fullVerify = false;
    std::string m_hashCacheProblem;
    bool m_transferring = false;
    std::string m_application;
    RakNet::SystemAddress m_host = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    RakNet::FileListTransferCBInterface* m_userCallback = nullptr;
    std::string m_restartFile;
    std::string m_restartProgram;
    double m_serverDate = 0;
    FileOrder m_requested;
    std::set<std::string> m_retried;
    std::map<std::string, platform::Error> m_failedFiles;
    // A locally raised error, after which the connection is closed.
    RakNet::Packet* m_closingPacket = nullptr;
};

} // namespace autopatcher

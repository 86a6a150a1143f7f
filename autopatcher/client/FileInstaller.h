#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "FileListTransferCBInterface.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/client/PayloadPiece.h"
#include "autopatcher/client/RequestedFile.h"
#include "autopatcher/client/RestartScript.h"
#include "autopatcher/support/SideThread.h"
#include "autopatcher/support/TempFile.h"
#include "autopatcher/wire/StreamHasher.h"
#include "platform/Result.h"

namespace autopatcher {

// Receives one transfer set from FileListTransfer: streams each payload to a temporary file as
// its chunks arrive, applies patches, checks every result against the listed hash, and puts it in
// place (or beside a running program for a restart). Tells the application's callback about every
// file: received (PC_NOTICE_FILE_DOWNLOADED or _PATCH), then written (PC_WRITE_FILE, or the patch's
// own kind, PC_HASH_1_WITH_PATCH or PC_HASH_2_WITH_PATCH), PC_NOTICE_WILL_COPY_ON_RESTART, or one
// of the PC_ERROR_ kinds.
class FileInstaller : public RakNet::FileListTransferCBInterface
{
public:
    FileInstaller(const InstallTree& tree, RestartScript& restart);
    ~FileInstaller() override;
    FileInstaller(const FileInstaller&) = delete;
    FileInstaller& operator=(const FileInstaller&) = delete;

    void Begin(SharedRequestedFiles files, RakNet::FileListTransferCBInterface* user);
    // Settles what waits (without notices: the application may be gone) and forgets the set.
    void Abandon();
    // Finishes the patches being applied, puts the replacements that wait for durability in
    // place, synced side by side, and tells the application about each.
    void Settle();

    bool Complete() const { return m_complete; }
    // Files whose content was wrong or whose patch failed: worth asking for whole once more.
    const std::vector<std::string>& Retry() const { return m_retry; }
    // Files that could not be written at all.
    const std::vector<std::string>& Failed() const { return m_failed; }
    // Files that arrived (whatever became of them).
    const std::set<std::string>& Arrived() const { return m_arrived; }
    // Why a file failed, for messages.
    const std::map<std::string, platform::Error>& Errors() const { return m_errors; }

    // Payload bytes taken from the transfer messages before FileListTransfer sees them.
    void OnPayloadPiece(const PayloadPiece& piece);

    bool OnFile(OnFileStruct* onFileStruct) override;
    void OnFileProgress(FileProgressStruct* fps) override;
    bool OnDownloadComplete(DownloadCompleteStruct* dcs) override;

private:
    // What became of a file that arrived. Each outcome is told to the application as one of
    // RakNet's notice kinds (NoticeKind says which), except Later: a later step finishes the file
    // and tells about it.
    enum class Outcome
    {
        WrittenWhole,
        WrittenByPatch,
        CopyOnRestart, // staged beside a running program
        WriteFailed,   // not worth fetching again
        // The three failures below are worth asking for the file whole once more.
        PatchTargetMissing,
        PatchFailed,
        ContentWrong, // the result's hash or size is not the listed one
        Later,        // a patch being applied, or a replacement waiting for the batch's sync
    };

    struct Incoming
    {
        std::string name;
        TempFile temp;
        StreamHasher hasher{0};
        std::uint32_t dataLength = 0;
        std::uint32_t firstChunk = 0;
        bool taken = false; // the bytes came through OnPayloadPiece
        bool broken = false;
        platform::Error error;
    };

    Incoming& Stream(unsigned index, const std::string& name, std::uint32_t dataLength);
    void Append(Incoming& in, const std::uint8_t* data, std::uint32_t offset, std::uint32_t length);
    static unsigned char NoticeKind(Outcome outcome, unsigned char arrivedAs);
    void Notify(const OnFileStruct& file, Outcome outcome, std::uint32_t length);
    void NotifyReceived(const OnFileStruct& file, const Incoming& in, bool patch);
    Outcome Install(Incoming& in, const RequestedFile* wanted, const OnFileStruct& file, bool patch);
    Outcome Fail(const std::string& name, Outcome failure, platform::Error why);
    void Sort(const std::string& name, Outcome outcome);
    Outcome InstallWhole(Incoming& in, const RequestedFile& wanted, const OnFileStruct& file);
    Outcome ApplyPatch(Incoming& in, const RequestedFile& wanted, const OnFileStruct& file);
    std::optional<Outcome> CheckPatch(const std::string& name, const RequestedFile& wanted,
                                      std::span<const std::uint8_t> payload, std::size_t hashBytes);
    Outcome PutInPlace(const std::string& name, TempFile& temp, const RequestedFile& wanted,
                       const OnFileStruct& file, Outcome written);
    Outcome Commit(const std::string& name, TempFile& temp, const RequestedFile& wanted, Outcome written);
    void SettleIfOld();
    void Settle(bool notify);
    void SettleWaiting(bool notify);
    void FinishOldestPatch(bool notify);
    void TakeFinishedPatches();

    // A replacement verified and closed, waiting for the batch's sync before its rename: a sync
    // per file would cost an update of many files more than its transfer.
    struct Waiting
    {
        std::string name;
        TempFile temp;
        RequestedFile wanted;
        OnFileStruct notice;
        Outcome written = Outcome::WrittenWhole;
    };
    struct PatchJob;
    static constexpr std::size_t kPatchesAtOnce = 4;
    static constexpr std::size_t kBatchFiles = 256;
    static constexpr std::uint64_t kBatchBytes = 64u << 20;
    static constexpr std::chrono::milliseconds kBatchAge{500};
    static constexpr unsigned kSyncThreads = 8;
    // Pieces from this size on are hashed on the side thread while they are written.
    static constexpr std::uint32_t kHashAsideBytes = 128u << 10;

    const InstallTree& m_tree;
    RestartScript& m_restart;
    RakNet::FileListTransferCBInterface* m_user = nullptr;
    SharedRequestedFiles m_wanted = std::make_shared<const RequestedFiles>();
    std::map<unsigned, Incoming> m_incoming;
    std::deque<std::unique_ptr<PatchJob>> m_patching; // oldest first
    std::vector<Waiting> m_waiting;
    std::uint64_t m_waitingBytes = 0;
    std::chrono::steady_clock::time_point m_waitingSince;
    std::vector<std::string> m_retry;
    std::vector<std::string> m_failed;
    std::set<std::string> m_arrived;
    std::map<std::string, platform::Error> m_errors;
    bool m_complete = false;
    SideThread m_side;
};

} // namespace autopatcher

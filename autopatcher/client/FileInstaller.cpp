#include "autopatcher/client/FileInstaller.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "AutopatcherPatchContext.h"
#include "autopatcher/patch/PatchApplier.h"
#include "autopatcher/support/WorkerPool.h"

namespace autopatcher {

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A finished payload file mapped for reading; patches are read in place, not copied.
class MappedFile
{
public:
    bool Map(const std::string& path, std::uint64_t size)
    {
        m_size = size;
        if (size == 0)
            return true;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            return false;
        m_data = static_cast<const std::uint8_t*>(p);
        return true;
    }
    ~MappedFile()
    {
        if (m_data)
            ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    }
    std::span<const std::uint8_t> Bytes() const
    {
        return {m_data, static_cast<std::size_t>(m_data ? m_size : 0)};
    }

private:
    const std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
};

bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

platform::Error WriteError()
{
    const int err = errno;
    return platform::Fail(std::string("writing failed: ") + std::strerror(err), err);
}

} // namespace

// A patch applied on a thread of its own while the transfer goes on: bzip2 and hashing would
// otherwise hold up the receiving of every file after it.
struct FileInstaller::PatchJob
{
    ~PatchJob();
    void Run();

    std::string name;
    RequestedFile wanted;
    OnFileStruct notice{};
    TempFile payload; // the received patch, kept until it is applied
    MappedFile mapped;
    std::span<const std::uint8_t> patch;
    int oldFd = -1;
    std::uint64_t oldSize = 0;
    TempFile result;
    // The worker's answer: the failure's notice kind and why.
    std::optional<int> failure;
    platform::Error error;
    std::future<void> done;
};

FileInstaller::FileInstaller(const InstallTree& tree, RestartScript& restart)
    : m_tree(tree), m_restart(restart)
{
}

FileInstaller::~FileInstaller() = default;

void FileInstaller::Begin(SharedRequestedFiles files, RakNet::FileListTransferCBInterface* user)
{
    Abandon();
    m_wanted = std::move(files);
    m_user = user;
}

void FileInstaller::Abandon()
{
    Settle(false);
    m_incoming.clear(); // removes the unfinished temporary files
    m_wanted = std::make_shared<const RequestedFiles>();
    m_retry.clear();
    m_failed.clear();
    m_arrived.clear();
    m_errors.clear();
    m_complete = false;
}

FileInstaller::Incoming& FileInstaller::Stream(unsigned index, const std::string& name,
                                               std::uint32_t dataLength)
{
    auto it = m_incoming.find(index);
    if (it != m_incoming.end())
        return it->second;
    Incoming& in = m_incoming[index];
    in.name = name;
    in.dataLength = dataLength;
    const auto wanted = m_wanted->find(in.name);
    if (wanted == m_wanted->end()) {
        in.broken = true;
        in.error = platform::Fail("not asked for");
        return in;
    }
    in.hasher = StreamHasher(dataLength);
    const RequestedFile& file = wanted->second;
    if (auto created =
            file.patchable ? m_tree.CreateTemp(file.path, in.temp) : m_tree.CreateNew(file.path, in.temp);
        !created) {
        in.broken = true;
        in.error = created.Failure();
    }
    return in;
}

void FileInstaller::Append(Incoming& in, const std::uint8_t* data, std::uint32_t offset, std::uint32_t length)
{
    if (in.broken)
        return;
    if (offset != in.temp.Written()) {
        in.broken = true;
        in.error = platform::Fail("chunk out of order");
        return;
    }
    // Hashing and writing a large piece take about as long each: side by side, on two cores.
    const bool aside = length >= kHashAsideBytes;
    if (aside)
        m_side.Start([&in, data, length] { in.hasher.Update(data, length); });
    const bool written = in.temp.Write(data, length);
    const int writeErrno = errno;
    if (aside)
        m_side.Wait();
    else if (written)
        in.hasher.Update(data, length);
    if (!written) {
        errno = writeErrno;
        in.broken = true;
        in.error = WriteError();
    }
}

void FileInstaller::OnPayloadPiece(const PayloadPiece& piece)
{
    Incoming& in = Stream(piece.index, piece.name, piece.dataLength);
    in.taken = true;
    if (in.firstChunk == 0)
        in.firstChunk = piece.length;
    Append(in, piece.data, piece.offset, piece.length);
    SettleIfOld();
    if (!m_user)
        return;
    // The progress FileListTransfer would have reported for these bytes.
    OnFileStruct file{};
    std::strncpy(file.fileName, piece.name.c_str(), sizeof file.fileName - 1);
    file.fileIndex = piece.index;
    file.byteLengthOfThisFile = piece.dataLength;
    file.bytesDownloadedForThisFile = piece.offset + piece.length;
    file.setID = piece.setId;
    file.numberOfFilesInThisSet = piece.fileCount;
    file.byteLengthOfThisSet = piece.totalBytes;
    file.context.op = piece.op;
    FileProgressStruct progress{};
    progress.onFileStruct = &file;
    const std::uint64_t step = in.firstChunk == 0 ? 1 : in.firstChunk;
    progress.partTotal =
        static_cast<unsigned>(std::max<std::uint64_t>(1, (piece.dataLength + step - 1) / step));
    progress.partCount = static_cast<unsigned>(std::min<std::uint64_t>(
        progress.partTotal, (std::uint64_t{piece.offset} + piece.length + step - 1) / step));
    if (piece.dataLength == 0)
        progress.partCount = 1;
    progress.dataChunkLength = piece.length;
    progress.iriWriteOffset = piece.offset;
    m_user->OnFileProgress(&progress);
}

void FileInstaller::OnFileProgress(FileProgressStruct* fps)
{
    OnFileStruct& file = *fps->onFileStruct;
    const auto taken = m_incoming.find(file.fileIndex);
    if (taken != m_incoming.end() && taken->second.taken) {
        // The emptied message that ends a file whose bytes were already taken and reported.
        return;
    }
    // Chunks carry their bytes; the transport's progress notes for a large frame do not.
    if (fps->iriDataChunk && fps->dataChunkLength > 0) {
        Incoming& in =
            Stream(file.fileIndex, file.fileName, static_cast<std::uint32_t>(file.byteLengthOfThisFile));
        Append(in, reinterpret_cast<const std::uint8_t*>(fps->iriDataChunk), fps->iriWriteOffset,
               fps->dataChunkLength);
        // Chunks are on disk now; FileListTransfer need not keep the whole payload in memory.
        fps->allocateIrIDataChunkAutomatically = false;
    }
    SettleIfOld();
    if (m_user)
        m_user->OnFileProgress(fps);
}

void FileInstaller::Notify(const OnFileStruct& file, int kind, std::uint32_t length)
{
    if (!m_user)
        return;
    OnFileStruct notice = file;
    notice.context.op = static_cast<unsigned char>(kind);
    // The content is on disk, not in memory: notices carry no data.
    notice.fileData = nullptr;
    notice.byteLengthOfThisFile = length;
    m_user->OnFile(&notice);
}

bool FileInstaller::OnFile(OnFileStruct* onFileStruct)
{
    OnFileStruct file = *onFileStruct;
    Incoming& in =
        Stream(file.fileIndex, file.fileName, static_cast<std::uint32_t>(file.byteLengthOfThisFile));
    // An emptied message carries no length and no name; the payload's own are the ones taken earlier.
    if (in.taken) {
        file.byteLengthOfThisFile = in.dataLength;
        std::strncpy(file.fileName, in.name.c_str(), sizeof file.fileName - 1);
        file.fileName[sizeof file.fileName - 1] = '\0';
    }
    const std::uint8_t op = file.context.op;
    const bool patch = op == PC_HASH_1_WITH_PATCH || op == PC_HASH_2_WITH_PATCH;
    NotifyReceived(file, in, patch);
    // A payload too small to have been handed over in chunks (an empty file) arrives only here.
    if (!in.taken && !in.broken && in.temp.Written() < file.byteLengthOfThisFile && file.fileData)
        Append(in, reinterpret_cast<const std::uint8_t*>(file.fileData) + in.temp.Written(),
               static_cast<std::uint32_t>(in.temp.Written()),
               static_cast<std::uint32_t>(file.byteLengthOfThisFile - in.temp.Written()));
    const std::string name = in.name;
    m_arrived.insert(name);
    const auto wanted = m_wanted->find(name);
    const int result = Install(in, wanted == m_wanted->end() ? nullptr : &wanted->second, file, patch);
    m_incoming.erase(file.fileIndex);
    if (result != kLater) {
        Notify(file, result, wanted == m_wanted->end() ? 0 : wanted->second.size);
        Sort(name, result);
    }
    TakeFinishedPatches();
    if (m_waiting.size() >= kBatchFiles || m_waitingBytes >= kBatchBytes)
        SettleWaiting(true);
    return true;
}

void FileInstaller::SettleIfOld()
{
    TakeFinishedPatches();
    if (!m_waiting.empty() && std::chrono::steady_clock::now() - m_waitingSince >= kBatchAge)
        SettleWaiting(true);
}

void FileInstaller::Settle()
{
    Settle(true);
}

void FileInstaller::Settle(bool notify)
{
    while (!m_patching.empty())
        FinishOldestPatch(notify);
    SettleWaiting(notify);
}

void FileInstaller::SettleWaiting(bool notify)
{
    if (m_waiting.empty())
        return;
    std::vector<Waiting> waiting;
    waiting.swap(m_waiting);
    m_waitingBytes = 0;
    // Syncs waiting side by side are committed together by the file system's journal, where one
    // after the other each waits for a commit of its own.
    std::vector<platform::Status> synced(waiting.size());
    (void)WorkerPool::ForEach( // every job succeeds; the statuses are per file
        waiting.size(),
        [&](std::size_t i) {
            synced[i] = waiting[i].temp.SyncFinished();
            return platform::Status{};
        },
        std::min<unsigned>(kSyncThreads, static_cast<unsigned>(waiting.size())));
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        int result = PC_ERROR_FILE_WRITE_FAILURE;
        const platform::Status& durable = synced[i];
        if (durable) {
            result = Commit(w.name, w.temp, w.wanted, w.successKind);
        } else {
            m_errors[w.name] = durable.Failure();
            w.temp.Discard();
        }
        if (notify)
            Notify(w.notice, result, w.wanted.size);
        Sort(w.name, result);
    }
}

void FileInstaller::NotifyReceived(const OnFileStruct& file, const Incoming& in, bool patch)
{
    if (!m_user)
        return;
    OnFileStruct received = file;
    received.context.op = patch ? PC_NOTICE_FILE_DOWNLOADED_PATCH : PC_NOTICE_FILE_DOWNLOADED;
    if (in.taken)
        received.fileData = nullptr;
    m_user->OnFile(&received);
}

// Puts a file that has arrived in place; the notice kind it ends with.
int FileInstaller::Install(Incoming& in, const RequestedFile* wanted, const OnFileStruct& file, bool patch)
{
    if (!wanted || in.broken || in.temp.Written() != file.byteLengthOfThisFile) {
        if (in.error.message.empty())
            in.error = platform::Fail("payload incomplete");
        m_errors[in.name] = in.error;
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    return patch ? ApplyPatch(in, *wanted, file) : InstallWhole(in, *wanted, file);
}

// Files that failed: not to be fetched again when they cannot be written, once more whole when
// their content or patch was wrong.
void FileInstaller::Sort(const std::string& name, int result)
{
    switch (result) {
    case PC_ERROR_FILE_WRITE_FAILURE:
        m_failed.push_back(name);
        break;
    case PC_ERROR_PATCH_TARGET_MISSING:
    case PC_ERROR_PATCH_APPLICATION_FAILURE:
    case PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE:
        m_retry.push_back(name);
        break;
    default:
        break;
    }
}

int FileInstaller::InstallWhole(Incoming& in, const RequestedFile& wanted, const OnFileStruct& file)
{
    const std::uint32_t hash = in.hasher.Final();
    if (in.temp.Written() != wanted.size || hash != wanted.hash) {
        m_errors[in.name] = platform::Fail("content does not match the listed hash");
        in.temp.Discard();
        return PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE;
    }
    return PutInPlace(in.name, in.temp, wanted, file, PC_WRITE_FILE);
}

int FileInstaller::ApplyPatch(Incoming& in, const RequestedFile& wanted, const OnFileStruct& file)
{
    const std::size_t hashBytes = file.context.op == PC_HASH_1_WITH_PATCH ? 4 : 8;
    if (auto finished = in.temp.Finish(false); !finished) {
        m_errors[in.name] = finished.Failure();
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    auto job = std::make_unique<PatchJob>();
    if (!job->mapped.Map(in.temp.Path(), in.temp.Written())) {
        m_errors[in.name] = platform::Fail("cannot read the received patch");
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    const auto bytes = job->mapped.Bytes();
    if (const auto refused = CheckPatch(in.name, wanted, bytes, hashBytes))
        return *refused;
    job->oldFd = m_tree.OpenExisting(wanted.path, job->oldSize);
    if (job->oldFd < 0) {
        m_errors[in.name] = platform::Fail("the file to patch is missing");
        return PC_ERROR_PATCH_TARGET_MISSING;
    }
    if (auto created = m_tree.CreateTemp(wanted.path, job->result); !created) {
        m_errors[in.name] = created.Failure();
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    job->name = in.name;
    job->wanted = wanted;
    job->notice = file;
    job->patch = bytes.subspan(hashBytes);
    job->payload = std::move(in.temp);
    PatchJob* running = job.get();
    job->done = std::async(std::launch::async, [running] { running->Run(); });
    m_patching.push_back(std::move(job));
    while (m_patching.size() > kPatchesAtOnce)
        FinishOldestPatch(true);
    return kLater;
}

// Whether the payload can make the listed file at all; the failure's notice kind when not.
std::optional<int> FileInstaller::CheckPatch(const std::string& name, const RequestedFile& wanted,
                                             std::span<const std::uint8_t> payload, std::size_t hashBytes)
{
    if (payload.size() < hashBytes) {
        m_errors[name] = platform::Fail("patch payload too short");
        return PC_ERROR_PATCH_APPLICATION_FAILURE;
    }
    // The payload names the hash of the result; the file list's hash is the one that counts.
    if (BigEndian32(payload.data() + hashBytes - 4) != wanted.hash) {
        m_errors[name] = platform::Fail("patch is for another version than the listed one");
        return PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE;
    }
    std::uint64_t newSize = 0;
    if (!PatchApplier::ReadNewSize(payload.subspan(hashBytes), newSize) || newSize != wanted.size) {
        m_errors[name] = platform::Fail("patch does not produce a file of the listed size");
        return PC_ERROR_PATCH_APPLICATION_FAILURE;
    }
    return std::nullopt;
}

FileInstaller::PatchJob::~PatchJob()
{
    if (done.valid())
        done.wait();
    if (oldFd >= 0)
        ::close(oldFd);
}

// On a thread of its own: touches nothing but the job.
void FileInstaller::PatchJob::Run()
{
    StreamHasher hasher(wanted.size);
    std::optional<platform::Error> writeFailure;
    const int old = oldFd;
    const auto applied = PatchApplier::Apply(
        patch, oldSize,
        [old](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            return ReadAt(old, offset, buffer, length);
        },
        [&](const std::uint8_t* data, std::size_t length) {
            hasher.Update(data, length);
            if (!writeFailure && !result.Write(data, length))
                writeFailure = WriteError();
            return !writeFailure;
        });
    if (writeFailure) {
        error = *writeFailure;
        failure = PC_ERROR_FILE_WRITE_FAILURE;
    } else if (!applied) {
        error = platform::Fail("patch failed: " + applied.Message());
        failure = PC_ERROR_PATCH_APPLICATION_FAILURE;
    } else if (hasher.Final() != wanted.hash) {
        error = platform::Fail("patched content does not match the listed hash");
        failure = PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE;
    }
}

void FileInstaller::FinishOldestPatch(bool notify)
{
    std::unique_ptr<PatchJob> job = std::move(m_patching.front());
    m_patching.pop_front();
    job->done.get();
    int result = 0;
    if (job->failure) {
        m_errors[job->name] = job->error;
        job->result.Discard();
        result = *job->failure;
    } else {
        result = PutInPlace(job->name, job->result, job->wanted, job->notice, job->notice.context.op);
    }
    if (result == kLater)
        return;
    if (notify)
        Notify(job->notice, result, job->wanted.size);
    Sort(job->name, result);
}

void FileInstaller::TakeFinishedPatches()
{
    while (!m_patching.empty() &&
           m_patching.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        FinishOldestPatch(true);
}

// The notice kind the file ends with, or kLater when it replaces a file and waits for the
// batch's sync.
int FileInstaller::PutInPlace(const std::string& name, TempFile& temp, const RequestedFile& wanted,
                              const OnFileStruct& file, int successKind)
{
    const auto prepared = m_tree.Prepare(temp, wanted.path);
    if (!prepared) {
        m_errors[name] = prepared.Failure();
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    if (!prepared.Value())
        return Commit(name, temp, wanted, successKind);
    if (m_waiting.empty())
        m_waitingSince = std::chrono::steady_clock::now();
    m_waitingBytes += wanted.size;
    m_waiting.push_back(Waiting{name, std::move(temp), wanted, file, successKind});
    return kLater;
}

int FileInstaller::Commit(const std::string& name, TempFile& temp, const RequestedFile& wanted,
                          int successKind)
{
    const auto installed = m_tree.Commit(temp, wanted.path);
    if (!installed) {
        m_errors[name] = installed.Failure();
        return PC_ERROR_FILE_WRITE_FAILURE;
    }
    if (installed.Value() == InstallTree::Outcome::Staged) {
        m_restart.AddStaged(wanted.path);
        return PC_NOTICE_WILL_COPY_ON_RESTART;
    }
    m_tree.Remember(wanted.path, wanted.hash, temp.FinishedStat());
    return successKind;
}

bool FileInstaller::OnDownloadComplete(DownloadCompleteStruct* dcs)
{
    (void)dcs;
    Settle();
    m_complete = true;
    return false;
}

} // namespace autopatcher

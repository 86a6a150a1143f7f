/*
 * Receives a transfer set and installs each file through temporary files, keyed by transfer index
 * in m_incoming. Chunks arrive through OnPayloadPiece or OnFileProgress and are appended in order
 * while being hashed. OnFile then ends the file: a whole file is compared with the listed size and
 * hash, and a patch is checked and handed to a PatchJob thread, at most four at a time. Results
 * that replace an existing file go to m_waiting, which is synced in parallel and committed when it
 * reaches 256 files, 64 MiB or 500 ms. Each outcome is reported to the user callback and sorted
 * into the retry or failed lists. Settle finishes patches first, because a finished patch can add
 * to m_waiting.
 */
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

// Reads four bytes most significant first, e.g. 00 00 01 02 gives 258.
std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A finished payload file mapped for reading; patches are read in place, not copied.
class MappedFile
{
public:
    // A zero-size file is never mapped: m_data stays null and Bytes returns an empty span.
    bool Map(const std::string& path, std::uint64_t size)
    {
        m_size = size;
        if (size == 0)
            return true;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // The descriptor can be closed right away because the mapping stays valid without it.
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
    // The span is valid only while this object lives; it must not be kept past its destruction.
    std::span<const std::uint8_t> Bytes() const
    {
        return {m_data, static_cast<std::size_t>(m_data ? m_size : 0)};
    }

private:
    const std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
};

// Repeats pread until all length bytes are read. It retries on EINTR, and fails on any other error
// or on end of file (n == 0) before the range is filled.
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
    // errno is captured first because building the message may change it.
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
    // The mapped bytes point into this file, so it is kept until the job is destroyed.
    TempFile payload; // the received patch, kept until it is applied
    MappedFile mapped;
    // Body of the patch, after the 4- or 8-byte hash prefix, pointing into mapped.
    std::span<const std::uint8_t> patch;
    // Existing file the patch reads from, owned by the job and closed in its destructor.
    int oldFd = -1;
    std::uint64_t oldSize = 0;
    // Receives the patched output written by the worker thread.
    TempFile result;
    // The worker's answer: how it failed and why.
    std::optional<Outcome> failure;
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
    // Whatever is left of an earlier set is settled without notices before m_user is replaced.
    Abandon();
    m_wanted = std::move(files);
    m_user = user;
}

void FileInstaller::Abandon()
{
    // Running patches and waiting replacements are still finished and committed, just without
    // notices, since m_user may be gone.
    Settle(false);
    m_incoming.clear(); // removes the unfinished temporary files
    // An empty set rather than null, so later lookups of a piece's name simply fail.
    m_wanted = std::make_shared<const RequestedFiles>();
    m_retry.clear();
    m_failed.clear();
    m_arrived.clear();
    m_errors.clear();
    m_complete = false;
}

// Returns the existing entry for this index, or creates one. An unrequested name still gets an
// entry, marked broken with no temporary file, so its later chunks are ignored and OnFile reports
// it as WriteFailed.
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
    // Patchable files and whole files get their temporaries from different InstallTree calls; a
    // creation failure breaks the entry, keeping that error.
    if (auto created =
            file.patchable ? m_tree.CreateTemp(file.path, in.temp) : m_tree.CreateNew(file.path, in.temp);
        !created) {
        in.broken = true;
        in.error = created.Failure();
    }
    return in;
}

// Accepts only the next byte in sequence. After 65536 bytes are written, a piece at offset 65536
// is appended, but a piece at offset 0 or 70000 breaks the file.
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
    // Saved because Wait may change errno before WriteError reads it.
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
    // The first piece creates the entry; taken tells OnFileProgress and OnFile that the bytes came
    // this way.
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
    // file is zero-initialised and at most size-1 characters are copied, so the name stays
    // terminated.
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
    // Part counts are rounded up. For example, dataLength 300000 with step 131072 gives partTotal
    // 3, and a piece at offset 131072 of length 131072 gives partCount ceil(262144/131072) = 2.
    progress.partTotal =
        static_cast<unsigned>(std::max<std::uint64_t>(1, (piece.dataLength + step - 1) / step));
    progress.partCount = static_cast<unsigned>(std::min<std::uint64_t>(
        progress.partTotal, (std::uint64_t{piece.offset} + piece.length + step - 1) / step));
    // An empty file still reports one part out of one.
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
    // Returns without forwarding, since the progress for these bytes was already reported from
    // OnPayloadPiece.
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
    // Lets the 500 ms batch age flush replacements even while one large file is still arriving.
    SettleIfOld();
    if (m_user)
        m_user->OnFileProgress(fps);
}

// The one place where outcomes become RakNet's numbers. A file written by patch is told with the
// patch's own kind, the one it arrived as (a hash of 4 or 8 bytes).
unsigned char FileInstaller::NoticeKind(Outcome outcome, unsigned char arrivedAs)
{
    switch (outcome) {
    case Outcome::WrittenWhole:
        return PC_WRITE_FILE;
    case Outcome::WrittenByPatch:
        return arrivedAs;
    case Outcome::CopyOnRestart:
        return PC_NOTICE_WILL_COPY_ON_RESTART;
    case Outcome::WriteFailed:
        return PC_ERROR_FILE_WRITE_FAILURE;
    case Outcome::PatchTargetMissing:
        return PC_ERROR_PATCH_TARGET_MISSING;
    case Outcome::PatchFailed:
        return PC_ERROR_PATCH_APPLICATION_FAILURE;
    case Outcome::ContentWrong:
        return PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE;
    case Outcome::Later:
        break;
    }
    // Falls back to a write failure, the same code WriteFailed uses.
    return PC_ERROR_FILE_WRITE_FAILURE; // not reached: a file waiting is told of once settled
}

void FileInstaller::Notify(const OnFileStruct& file, Outcome outcome, std::uint32_t length)
{
    if (!m_user)
        return;
    OnFileStruct notice = file;
    notice.context.op = NoticeKind(outcome, file.context.op);
    // The content is on disk, not in memory: notices carry no data.
    notice.fileData = nullptr;
    // The length told is the listed size (0 for an unrequested file), not the bytes received.
    notice.byteLengthOfThisFile = length;
    m_user->OnFile(&notice);
}

bool FileInstaller::OnFile(OnFileStruct* onFileStruct)
{
    // A copy, so the name and length filled in below do not touch the caller's struct.
    OnFileStruct file = *onFileStruct;
    // Creates the entry here when no chunk came before, e.g. for an empty file.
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
    // The received notice is always sent before the written or failed notice for the same file.
    NotifyReceived(file, in, patch);
    // A payload too small to have been handed over in chunks (an empty file) arrives only here.
    if (!in.taken && !in.broken && in.temp.Written() < file.byteLengthOfThisFile && file.fileData)
        Append(in, reinterpret_cast<const std::uint8_t*>(file.fileData) + in.temp.Written(),
               static_cast<std::uint32_t>(in.temp.Written()),
               static_cast<std::uint32_t>(file.byteLengthOfThisFile - in.temp.Written()));
    const std::string name = in.name;
    m_arrived.insert(name);
    const auto wanted = m_wanted->find(name);
    // A name missing from the list reaches Install with no RequestedFile and fails there as
    // WriteFailed.
    const Outcome result = Install(in, wanted == m_wanted->end() ? nullptr : &wanted->second, file, patch);
    // Erasing the entry drops any temporary file that was not moved into a patch job or the
    // waiting batch.
    m_incoming.erase(file.fileIndex);
    // For Later, the notice and sorting happen when the patch job or the batch finishes.
    if (result != Outcome::Later) {
        Notify(file, result, wanted == m_wanted->end() ? 0 : wanted->second.size);
        Sort(name, result);
    }
    // Patches that finished while this file arrived are reported before the batch size is checked.
    TakeFinishedPatches();
    // The batch is flushed once it holds 256 files or 64 MiB.
    if (m_waiting.size() >= kBatchFiles || m_waitingBytes >= kBatchBytes)
        SettleWaiting(true);
    return true;
}

void FileInstaller::SettleIfOld()
{
    TakeFinishedPatches();
    // The age counts from the first replacement added to an empty batch.
    if (!m_waiting.empty() && std::chrono::steady_clock::now() - m_waitingSince >= kBatchAge)
        SettleWaiting(true);
}

void FileInstaller::Settle()
{
    Settle(true);
}

void FileInstaller::Settle(bool notify)
{
    // Patches first: a finished patch may queue a replacement in m_waiting, which SettleWaiting
    // below then includes.
    while (!m_patching.empty())
        FinishOldestPatch(notify);
    SettleWaiting(notify);
}

void FileInstaller::SettleWaiting(bool notify)
{
    if (m_waiting.empty())
        return;
    std::vector<Waiting> waiting;
    // Taken out and reset first, so the batch starts empty again even while its files are
    // committed.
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
        const platform::Status& durable = synced[i];
        // A file whose sync failed is discarded and never committed.
        if (!durable)
            w.temp.Discard();
        // Commit can still report CopyOnRestart or WriteFailed after a good sync.
        const Outcome result = durable ? Commit(w.name, w.temp, w.wanted, w.written)
                                       : Fail(w.name, Outcome::WriteFailed, durable.Failure());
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
    // Bytes that went through OnPayloadPiece are on disk, so this notice carries no data pointer.
    if (in.taken)
        received.fileData = nullptr;
    m_user->OnFile(&received);
}

// Puts a file that has arrived in place.
FileInstaller::Outcome FileInstaller::Install(Incoming& in, const RequestedFile* wanted,
                                              const OnFileStruct& file, bool patch)
{
    // A wrong count covers short or excess payloads. A generic reason is used only when no earlier
    // error was kept.
    if (!wanted || in.broken || in.temp.Written() != file.byteLengthOfThisFile) {
        if (in.error.message.empty())
            in.error = platform::Fail("payload incomplete");
        return Fail(in.name, Outcome::WriteFailed, in.error);
    }
    return patch ? ApplyPatch(in, *wanted, file) : InstallWhole(in, *wanted, file);
}

// Keeps why the file failed, for the run's report.
FileInstaller::Outcome FileInstaller::Fail(const std::string& name, Outcome failure, platform::Error why)
{
    // A later failure of the same name overwrites the reason kept before.
    m_errors[name] = std::move(why);
    return failure;
}

// Files that failed: not to be fetched again when they cannot be written, once more whole when
// their content or patch was wrong.
void FileInstaller::Sort(const std::string& name, Outcome outcome)
{
    switch (outcome) {
    // A write failure is listed as failed, not for retry, since fetching the file again would not
    // help.
    case Outcome::WriteFailed:
        m_failed.push_back(name);
        break;
    case Outcome::PatchTargetMissing:
    case Outcome::PatchFailed:
    case Outcome::ContentWrong:
        m_retry.push_back(name);
        break;
    case Outcome::WrittenWhole:
    case Outcome::WrittenByPatch:
    case Outcome::CopyOnRestart:
    case Outcome::Later:
        break;
    }
}

FileInstaller::Outcome FileInstaller::InstallWhole(Incoming& in, const RequestedFile& wanted,
                                                   const OnFileStruct& file)
{
    const std::uint32_t hash = in.hasher.Final();
    // Size and hash must both match the list; otherwise the temporary is discarded and the file is
    // listed for retry.
    if (in.temp.Written() != wanted.size || hash != wanted.hash) {
        in.temp.Discard();
        return Fail(in.name, Outcome::ContentWrong, platform::Fail("content does not match the listed hash"));
    }
    return PutInPlace(in.name, in.temp, wanted, file, Outcome::WrittenWhole);
}

FileInstaller::Outcome FileInstaller::ApplyPatch(Incoming& in, const RequestedFile& wanted,
                                                 const OnFileStruct& file)
{
    // PC_HASH_1_WITH_PATCH has a 4-byte hash prefix; any other patch kind reaching here is taken
    // as 8 bytes.
    const std::size_t hashBytes = file.context.op == PC_HASH_1_WITH_PATCH ? 4 : 8;
    // The received patch must be finished before it is mapped for reading.
    if (auto finished = in.temp.Finish(false); !finished)
        return Fail(in.name, Outcome::WriteFailed, finished.Failure());
    auto job = std::make_unique<PatchJob>();
    if (!job->mapped.Map(in.temp.Path(), in.temp.Written()))
        return Fail(in.name, Outcome::WriteFailed, platform::Fail("cannot read the received patch"));
    const auto bytes = job->mapped.Bytes();
    if (const auto refused = CheckPatch(in.name, wanted, bytes, hashBytes))
        return *refused;
    // oldSize is filled by OpenExisting; a negative descriptor means there is nothing to patch.
    job->oldFd = m_tree.OpenExisting(wanted.path, job->oldSize);
    if (job->oldFd < 0)
        return Fail(in.name, Outcome::PatchTargetMissing, platform::Fail("the file to patch is missing"));
    if (auto created = m_tree.CreateTemp(wanted.path, job->result); !created)
        return Fail(in.name, Outcome::WriteFailed, created.Failure());
    job->name = in.name;
    job->wanted = wanted;
    job->notice = file;
    // Skips the hash prefix that CheckPatch has already checked.
    job->patch = bytes.subspan(hashBytes);
    // Moved into the job so the mapped file outlives the patch thread.
    job->payload = std::move(in.temp);
    // A raw pointer is safe for the thread because the job object stays put when its unique_ptr
    // moves into the deque; the destructor waits on done.
    PatchJob* running = job.get();
    job->done = std::async(std::launch::async, [running] { running->Run(); });
    m_patching.push_back(std::move(job));
    // A fifth running patch makes this call wait for the oldest to finish.
    while (m_patching.size() > kPatchesAtOnce)
        FinishOldestPatch(true);
    return Outcome::Later;
}

// Whether the payload can make the listed file at all; how it fails when not.
std::optional<FileInstaller::Outcome> FileInstaller::CheckPatch(const std::string& name,
                                                                const RequestedFile& wanted,
                                                                std::span<const std::uint8_t> payload,
                                                                std::size_t hashBytes)
{
    // A payload shorter than its hash prefix cannot carry a patch.
    if (payload.size() < hashBytes)
        return Fail(name, Outcome::PatchFailed, platform::Fail("patch payload too short"));
    // The payload names the hash of the result; the file list's hash is the one that counts.
    if (BigEndian32(payload.data() + hashBytes - 4) != wanted.hash)
        return Fail(name, Outcome::ContentWrong,
                    platform::Fail("patch is for another version than the listed one"));
    std::uint64_t newSize = 0;
    // The size the patch body announces must equal the listed size, or the patch is refused before
    // any thread starts.
    if (!PatchApplier::ReadNewSize(payload.subspan(hashBytes), newSize) || newSize != wanted.size)
        return Fail(name, Outcome::PatchFailed,
                    platform::Fail("patch does not produce a file of the listed size"));
    return std::nullopt;
}

FileInstaller::PatchJob::~PatchJob()
{
    // The worker reads through oldFd, so the descriptor is closed only after the thread has ended.
    if (done.valid())
        done.wait();
    if (oldFd >= 0)
        ::close(oldFd);
}

// On a thread of its own: touches nothing but the job.
void FileInstaller::PatchJob::Run()
{
    // Hashes the output as it is produced, so no second read of the result is needed.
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
            // After the first write error nothing more is written, and returning false lets Apply
            // stop.
            if (!writeFailure && !result.Write(data, length))
                writeFailure = WriteError();
            return !writeFailure;
        });
    // Failures are checked in order: the write error first, then the patch error, then the hash
    // mismatch.
    if (writeFailure) {
        error = *writeFailure;
        failure = Outcome::WriteFailed;
    } else if (!applied) {
        error = platform::Fail("patch failed: " + applied.Message());
        failure = Outcome::PatchFailed;
    } else if (hasher.Final() != wanted.hash) {
        error = platform::Fail("patched content does not match the listed hash");
        failure = Outcome::ContentWrong;
    }
}

void FileInstaller::FinishOldestPatch(bool notify)
{
    std::unique_ptr<PatchJob> job = std::move(m_patching.front());
    m_patching.pop_front();
    // Blocks until the worker ends. The job's fields are read only after this.
    job->done.get();
    if (job->failure)
        job->result.Discard();
    const Outcome result =
        job->failure ? Fail(job->name, *job->failure, job->error)
                     : PutInPlace(job->name, job->result, job->wanted, job->notice, Outcome::WrittenByPatch);
    // The result is queued in m_waiting. Its notice comes from SettleWaiting, using the notice
    // saved in Waiting.
    if (result == Outcome::Later)
        return;
    if (notify)
        Notify(job->notice, result, job->wanted.size);
    Sort(job->name, result);
}

void FileInstaller::TakeFinishedPatches()
{
    // Only the front is checked, so notices keep the order the patches started in. A finished job
    // waits behind an older running one.
    while (!m_patching.empty() &&
           m_patching.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        FinishOldestPatch(true);
}

// `written` (whole or by patch) once the file is in place; Later when it replaces a file and
// waits for the batch's sync.
FileInstaller::Outcome FileInstaller::PutInPlace(const std::string& name, TempFile& temp,
                                                 const RequestedFile& wanted, const OnFileStruct& file,
                                                 Outcome written)
{
    // An error fails the file. A false value commits at once, and a true value waits for the
    // batch's sync.
    const auto prepared = m_tree.Prepare(temp, wanted.path);
    if (!prepared)
        return Fail(name, Outcome::WriteFailed, prepared.Failure());
    if (!prepared.Value())
        return Commit(name, temp, wanted, written);
    if (m_waiting.empty())
        m_waitingSince = std::chrono::steady_clock::now();
    m_waitingBytes += wanted.size;
    // The temporary moves into the batch, so the caller's copy no longer owns the file.
    m_waiting.push_back(Waiting{name, std::move(temp), wanted, file, written});
    return Outcome::Later;
}

FileInstaller::Outcome FileInstaller::Commit(const std::string& name, TempFile& temp,
                                             const RequestedFile& wanted, Outcome written)
{
    const auto installed = m_tree.Commit(temp, wanted.path);
    if (!installed)
        return Fail(name, Outcome::WriteFailed, installed.Failure());
    // Staged means the file is in use: it is added to the restart script and reported as
    // CopyOnRestart, and its hash is not remembered.
    if (installed.Value() == InstallTree::Outcome::Staged) {
        m_restart.AddStaged(wanted.path);
        return Outcome::CopyOnRestart;
    }
    // The hash and the finished file's stat are recorded after the commit, only for files now in
    // place.
    m_tree.Remember(wanted.path, wanted.hash, temp.FinishedStat());
    return written;
}

bool FileInstaller::OnDownloadComplete(DownloadCompleteStruct* dcs)
{
    (void)dcs;
    // Every patch and waiting replacement is reported before the set counts as complete.
    Settle();
    m_complete = true;
    return false;
}

} // namespace autopatcher

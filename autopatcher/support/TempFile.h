#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/Result.h"

namespace autopatcher {

// A new file's content on its way in: a uniquely named hidden file beside the target, removed
// again unless it is committed by a rename. Write errors (a full disk) are remembered.
class TempFile
{
public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Whether `fileName` (no directory) has the form of our temporary files: "." and the target's
    // name, ".part-" and six letters or digits.
    static bool IsTemporaryName(std::string_view fileName);

    // Creates the file in the directory of `target`.
    platform::Status Create(const std::string& target);
    // Creates `target` itself, which must not exist yet (EEXIST otherwise): a new file needs no
    // temporary name, and a rename per file costs a game of many small files nearly as much as
    // writing them. Discard removes it like a temporary file; a crash can leave it cut short, in
    // place of nothing, where the next run's check finds it.
    platform::Status CreateNew(const std::string& target);
    // Whether the file was created under its final name.
    bool InPlace() const { return m_inPlace; }
    bool Write(const std::uint8_t* data, std::size_t length);
    // Flushes and closes; fails when any write or the close failed.
    platform::Status Finish(bool durable);
    // Hands what was written so far to the disk, without waiting for it.
    void StartWriteback();
    // Makes a finished file's content durable (opens it once more for that).
    platform::Status SyncFinished();
    // Moves the file to `path`; afterwards it is no longer removed.
    platform::Status CommitAs(const std::string& path);
    void Discard();

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    std::uint64_t Written() const { return m_written; }
    // The first bytes written, to recognise programs.
    const std::string& Prefix() const { return m_prefix; }
    // A file written under its own name, as Finish left it: nothing renames it afterwards, so
    // these are its stamps once in place (saves looking it up by path again).
    const struct stat* FinishedStat() const { return m_hasFinishedStat ? &m_finishedStat : nullptr; }

private:
    void Opened(int fd, std::string path, bool inPlace);

    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_written = 0;
    std::string m_prefix;
    int m_writeErrno = 0;
    std::uint64_t m_writebackFrom = 0; // bytes before this were handed to the disk
    bool m_inPlace = false;
    bool m_hasFinishedStat = false;
    struct stat m_finishedStat
    {
    };

    // Bytes per write call. Larger calls make the kernel back the file with large page-cache
    // folios, taken from memory long unused, which is slow to touch on a virtual machine; 64 KiB
    // calls reuse recently freed pages.
    static constexpr std::size_t kWriteSlice = 64u << 10;
    static constexpr std::uint64_t kWritebackBytes = 8u << 20;
    static constexpr std::uint64_t kTailWritebackBytes = 1u << 20;
};

} // namespace autopatcher

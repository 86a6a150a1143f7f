#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

    // Creates the file in the directory of `target`.
    bool Create(const std::string& target, std::string& error);
    bool Write(const std::uint8_t* data, std::size_t length);
    // Flushes and closes; false when any write or the close failed.
    bool Finish(bool durable, std::string& error);
    // Moves the file to `path`; afterwards it is no longer removed.
    bool CommitAs(const std::string& path, std::string& error);
    void Discard();

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    std::uint64_t Written() const { return written_; }
    // The first bytes written, to recognise programs.
    const std::string& Prefix() const { return prefix_; }

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t written_ = 0;
    std::string prefix_;
    int writeErrno_ = 0;
    std::uint64_t writebackFrom_ = 0; // bytes before this were handed to the disk

    static constexpr std::uint64_t kWritebackBytes = 8u << 20;
    void StartWriteback();
};

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace autopatcher {

// One file of a transfer set as the server will send it.
struct PlannedFile
{
    std::string name;
    std::string content; // the store's handle of the payload
    std::uint32_t length = 0;
    std::uint8_t op = 0;
    std::uint32_t extra1 = 0;
};

// One transfer message: bytes [offset, offset + length) of file `file`'s payload, as a 35 (the
// whole payload) or a 75 (a chunk, `done` on the last).
struct Push
{
    std::uint32_t file = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool chunked = false;
    bool done = false;
};

// The order in which RakNet's FileListTransfer sends a set whose payloads are read from a store,
// kept so our server's bytes on the wire are the same. Each step sends the next files that fit
// in one chunk whole (while at least two more wait, up to a chunk's worth), then one chunk as a
// push; the client acknowledges each push, and each acknowledgement allows the next step.
class FilePusher
{
public:
    FilePusher(std::vector<PlannedFile> files, std::uint32_t chunkBytes);

    const std::vector<PlannedFile>& Files() const { return m_files; }
    // What the set header announces: the payloads' sum, kept to 32 bits as RakNet does.
    std::uint32_t TotalBytes() const;
    bool Complete() const { return m_next >= m_files.size(); }
    // Appends the messages of the next step; nothing once complete.
    void Step(std::vector<Push>& out);

private:
    std::vector<PlannedFile> m_files;
    std::uint32_t m_chunkBytes;
    std::size_t m_next = 0;     // first file not completely pushed
    std::uint32_t m_offset = 0; // of its payload already pushed
};

} // namespace autopatcher

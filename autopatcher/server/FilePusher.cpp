#include "autopatcher/server/FilePusher.h"

#include <algorithm>

namespace autopatcher {

FilePusher::FilePusher(std::vector<PlannedFile> files, std::uint32_t chunkBytes)
    : m_files(std::move(files)), m_chunkBytes(std::max<std::uint32_t>(chunkBytes, 1))
{
}

std::uint32_t FilePusher::TotalBytes() const
{
    std::uint32_t total = 0;
    for (const PlannedFile& f : m_files)
        total += f.length;
    return total;
}

void FilePusher::Step(std::vector<Push>& out)
{
    if (Complete())
        return;
    const auto chunkOf = [this](std::size_t file, std::uint32_t offset) {
        return std::min(m_chunkBytes, m_files[file].length - offset);
    };
    std::size_t file = m_next++;
    std::uint32_t bytes = chunkOf(file, m_offset);
    bool done = m_files[file].length == m_offset + bytes;
    std::uint32_t sentWhole = 0;
    // Files that fit in one chunk go whole while two more wait behind them: the last one or two
    // always go as pushes, so an acknowledgement follows.
    while (done && m_offset == 0 && sentWhole < m_chunkBytes && m_files.size() - m_next >= 2) {
        out.push_back(Push{static_cast<std::uint32_t>(file), 0, bytes, false, true});
        sentWhole += bytes;
        file = m_next++;
        bytes = chunkOf(file, 0);
        done = m_files[file].length == bytes;
    }
    out.push_back(Push{static_cast<std::uint32_t>(file), m_offset, bytes, true, done});
    if (done) {
        m_offset = 0;
    } else {
        m_offset += bytes;
        m_next = file; // the rest of this file comes first in the next step
    }
}

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

class ByteSource;

// Content-defined anchors of the old file: the places where a rolling hash of the 64 bytes before
// them has its top eight bits clear (one place in 256 on average). The same content gives the
// same anchors wherever it lies, so an anchor of the new file found here names where its bytes
// came from, however far they moved. Costs 16 bytes per anchor, about 1/16 byte per old byte.
// Hand-written: no Debian library offers content-defined hashing over our own buffers.
class AnchorIndex
{
public:
    struct Hit
    {
        std::uint64_t newPos;
        std::uint64_t oldPos;
    };

    // Reads the whole old file once.
    platform::Status Build(ByteSource& old);

    // Anchors of new bytes [from, to) found in the old file, in new-file order. `data` holds the
    // new file's bytes from `dataBegin`, kHistoryBytes before `from` where the file has them: an
    // anchor depends on the bytes its hash covers, and on whether the last place before it within
    // that many had the same hash.
    void Find(const std::uint8_t* data, std::uint64_t dataBegin, std::uint64_t from, std::uint64_t to,
              std::vector<Hit>& hits) const;

    bool Empty() const { return m_anchors.empty(); }

    // Bytes a hash covers, ending at its anchor.
    static constexpr std::uint64_t kHashBytes = 64;
    static constexpr std::uint64_t kHistoryBytes = 2 * kHashBytes;

private:
    struct Anchor
    {
        std::uint64_t hash;
        std::uint64_t pos;
        bool operator<(const Anchor& other) const
        {
            return hash != other.hash ? hash < other.hash : pos < other.pos;
        }
    };

    std::vector<Anchor> m_anchors; // sorted by hash, then position
};

} // namespace autopatcher

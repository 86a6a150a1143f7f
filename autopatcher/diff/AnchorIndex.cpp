#include "autopatcher/diff/AnchorIndex.h"

#include <algorithm>
#include <array>

#include "autopatcher/support/ByteSource.h"

namespace autopatcher {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;
// Old places kept per anchor hash: repeated content (padding, tables) would otherwise fill the
// index with places of which any one serves.
constexpr std::size_t kPlacesPerHash = 4;
// The same hash again within the bytes it covers is the same run, not a new anchor.
constexpr std::uint64_t kSpan = AnchorIndex::kHashBytes;

// A fixed random value per byte value (splitmix64 from a fixed seed), the same in every run.
const std::array<std::uint64_t, 256>& GearTable()
{
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> t{};
        std::uint64_t state = 0x6a09e667f3bcc909ull;
        for (auto& value : t) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            value = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

// The rolling hash over a stream of bytes: each step shifts the oldest byte's share out of the
// 64-bit state, so the state depends on the last 64 bytes only.
class AnchorWalker
{
public:
    // Whether the byte at `pos` ends an anchor; its hash is then `hash`.
    bool Step(std::uint8_t byte, std::uint64_t pos, std::uint64_t& hash)
    {
        m_hash = (m_hash << 1) + m_gear[byte];
        if ((m_hash >> 56) != 0)
            return false;
        const bool repeat = m_hash == m_lastHash && pos - m_lastPos <= kSpan;
        m_lastHash = m_hash;
        m_lastPos = pos;
        hash = m_hash;
        return !repeat;
    }

private:
    const std::array<std::uint64_t, 256>& m_gear = GearTable();
    std::uint64_t m_hash = 0;
    std::uint64_t m_lastHash = 0;
    std::uint64_t m_lastPos = 0;
};

} // namespace

platform::Status AnchorIndex::Build(ByteSource& old)
{
    m_anchors.clear();
    // About one anchor in 256 bytes; reserved so that growing never holds twice the index.
    m_anchors.reserve(static_cast<std::size_t>(old.Size() / 256 + old.Size() / 2048 + 1024));
    AnchorWalker walker;
    for (std::uint64_t at = 0; at < old.Size(); at += kReadBytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, old.Size() - at));
        const auto piece = old.Load(at, n);
        if (!piece)
            return piece.Failure();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t hash = 0;
            if (walker.Step(piece.Value()[i], at + i, hash) && at + i >= kSpan)
                m_anchors.push_back({hash, at + i});
        }
    }
    std::sort(m_anchors.begin(), m_anchors.end());
    // Keep the first few places of each hash.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_anchors.size(); ++i) {
        if (kept >= kPlacesPerHash && m_anchors[kept - kPlacesPerHash].hash == m_anchors[i].hash)
            continue;
        m_anchors[kept++] = m_anchors[i];
    }
    m_anchors.resize(kept);
    m_anchors.shrink_to_fit();
    return {};
}

void AnchorIndex::Find(const std::uint8_t* data, std::uint64_t dataBegin, std::uint64_t from,
                       std::uint64_t to, std::vector<Hit>& hits) const
{
    hits.clear();
    AnchorWalker walker;
    for (std::uint64_t pos = dataBegin; pos < to; ++pos) {
        std::uint64_t hash = 0;
        if (!walker.Step(data[pos - dataBegin], pos, hash) || pos < from || pos < dataBegin + kSpan)
            continue;
        auto it = std::lower_bound(m_anchors.begin(), m_anchors.end(), Anchor{hash, 0});
        for (; it != m_anchors.end() && it->hash == hash; ++it)
            hits.push_back({pos, it->pos});
    }
}

} // namespace autopatcher

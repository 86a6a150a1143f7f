#include "autopatcher/wire/StringDecoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include <BitStream.h>
#include <StringCompressor.h>

namespace autopatcher {
namespace {

constexpr unsigned kLookupBits = 12;

struct Code
{
    std::uint32_t bits = 0; // first bit in the highest of `length` bits
    unsigned length = 0;
};

// The coder's tree rebuilt from its codes, plus a table for codes of up to kLookupBits bits.
struct Tables
{
    struct Node
    {
        int child[2] = {-1, -1};
        int value = -1; // a leaf's character
    };
    struct Entry
    {
        std::uint8_t value = 0;
        std::uint8_t length = 0; // 0: the code is longer than the table's reach
    };
    std::vector<Node> nodes;
    std::array<Entry, 1u << kLookupBits> lookup{};
    bool usable = false;
};

RakNet::StringCompressor& Compressor()
{
    static std::once_flag once;
    std::call_once(once, [] { RakNet::StringCompressor::AddReference(); });
    return *RakNet::StringCompressor::Instance();
}

// Every character's code, taken from RakNet's own encoder. A zero cannot be encoded as text,
// yet its leaf is in the tree (every character gets one): it is the one place the other 255
// codes leave open.
bool Build(Tables& t)
{
    t.nodes.assign(1, {});
    const auto insert = [&t](const Code& code, int value) {
        int at = 0;
        for (unsigned i = 0; i < code.length; ++i) {
            if (t.nodes[at].value >= 0)
                return false;
            const int bit = (code.bits >> (code.length - 1 - i)) & 1;
            if (t.nodes[at].child[bit] < 0) {
                t.nodes[at].child[bit] = static_cast<int>(t.nodes.size());
                t.nodes.emplace_back();
            }
            at = t.nodes[at].child[bit];
        }
        if (t.nodes[at].value >= 0 || t.nodes[at].child[0] >= 0 || t.nodes[at].child[1] >= 0)
            return false;
        t.nodes[at].value = value;
        return true;
    };
    for (int c = 1; c < 256; ++c) {
        // Eight of a character fill whole bytes, so the encoder adds no padding after them.
        const std::string text(8, static_cast<char>(c));
        RakNet::BitStream bs;
        Compressor().EncodeString(text.c_str(), 9, &bs);
        std::uint32_t written = 0;
        if (!bs.ReadCompressed(written) || written == 0 || written % 8 != 0 || written / 8 > 32 ||
            bs.GetNumberOfUnreadBits() < written)
            return false;
        Code code;
        code.length = written / 8;
        for (unsigned i = 0; i < code.length; ++i)
            code.bits = (code.bits << 1) | (bs.ReadBit() ? 1u : 0u);
        if (!insert(code, c))
            return false;
    }
    // The zero's leaf: the single missing child of an inner node.
    int gaps = 0;
    const std::size_t inner = t.nodes.size();
    for (std::size_t i = 0; i < inner; ++i) {
        if (t.nodes[i].value >= 0)
            continue;
        for (int bit = 0; bit < 2; ++bit) {
            if (t.nodes[i].child[bit] < 0) {
                ++gaps;
                t.nodes[i].child[bit] = static_cast<int>(t.nodes.size());
                Tables::Node leaf;
                leaf.value = 0;
                t.nodes.push_back(leaf);
            }
        }
    }
    if (gaps != 1)
        return false;
    // Each table slot: the leaf reached by walking its bits from the root, if one is reached.
    for (std::uint32_t slot = 0; slot < t.lookup.size(); ++slot) {
        int at = 0;
        for (unsigned i = 0; i < kLookupBits; ++i) {
            at = t.nodes[static_cast<std::size_t>(at)].child[(slot >> (kLookupBits - 1 - i)) & 1];
            if (t.nodes[static_cast<std::size_t>(at)].value >= 0) {
                t.lookup[slot].value = static_cast<std::uint8_t>(t.nodes[static_cast<std::size_t>(at)].value);
                t.lookup[slot].length = static_cast<std::uint8_t>(i + 1);
                break;
            }
        }
    }
    return true;
}

const Tables& Shared()
{
    static const Tables tables = [] {
        Tables t;
        t.usable = Build(t);
        return t;
    }();
    return tables;
}

} // namespace

bool StringDecoder::TableReady()
{
    return Shared().usable;
}

bool StringDecoder::Decode(RakNet::BitStream& in, int maxChars, std::string& out)
{
    out.clear();
    const Tables& t = Shared();
    if (!t.usable || maxChars <= 0) {
        // Not expected; RakNet's own decoder gives the same answer, slower.
        std::vector<char> buffer(static_cast<std::size_t>(std::max(maxChars, 1)), '\0');
        if (maxChars <= 0 || !Compressor().DecodeString(buffer.data(), maxChars, &in))
            return false;
        out.assign(buffer.data());
        return true;
    }
    std::uint32_t bitLength = 0;
    if (!in.ReadCompressed(bitLength))
        return false;
    if (static_cast<std::uint64_t>(in.GetNumberOfUnreadBits()) < bitLength)
        return false;
    const unsigned char* data = in.GetData();
    const std::uint64_t start = in.GetReadOffset();
    const std::uint64_t end = start + bitLength;
    in.IgnoreBits(bitLength);

    const std::size_t keep = static_cast<std::size_t>(maxChars) - 1;
    const std::uint64_t endByte = (end + 7) >> 3;
    // The `kLookupBits` bits from bit `at` on; those past the string's bytes read as zeros (a code
    // that needs bits past `end` is cut short, whatever they are).
    const auto peek = [data, endByte](std::uint64_t at) {
        const std::uint64_t first = at >> 3;
        std::uint32_t window = 0;
        for (std::uint64_t b = first; b < first + 3; ++b)
            window = (window << 8) | (b < endByte ? data[b] : 0u);
        return (window >> (24 - kLookupBits - static_cast<unsigned>(at & 7))) & ((1u << kLookupBits) - 1);
    };
    std::uint64_t at = start;
    while (at < end) {
        const std::uint64_t left = end - at;
        const Tables::Entry& e = t.lookup[peek(at)];
        unsigned char value = 0;
        if (e.length != 0) {
            if (e.length > left)
                break; // a code cut short: the encoder's padding
            value = e.value;
            at += e.length;
        } else {
            int node = 0;
            while (at < end && t.nodes[static_cast<std::size_t>(node)].value < 0) {
                const bool bit = (data[at >> 3] & (0x80u >> (at & 7))) != 0;
                node = t.nodes[static_cast<std::size_t>(node)].child[bit ? 1 : 0];
                ++at;
            }
            if (t.nodes[static_cast<std::size_t>(node)].value < 0)
                break;
            value = static_cast<unsigned char>(t.nodes[static_cast<std::size_t>(node)].value);
        }
        // Read as C text: it ends at a zero or at the buffer's size.
        if (value == 0 || out.size() == keep)
            return true;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

} // namespace autopatcher

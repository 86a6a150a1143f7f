/*
 * Turns a recorded little-endian Ethernet pcap into the length-prefixed frames of one TCP
 * connection, and reads a text listing of frames that may carry hex dumps. ReadPcapFrames walks
 * the pcap records and keeps IPv4 TCP segments between the server port and the client port of the
 * first SYN sent to the server. It feeds each direction into its own Stream. A Stream needs that
 * direction's SYN first, to fix its base sequence number; Add then lines up segments by offset,
 * and Cut takes off each complete frame, made of a 4-byte big-endian length and its body.
 * ReadListing reads summary lines, then after a "# full payload hex" marker attaches dump rows to
 * the frame whose seq heads each block.
 */
#include "CaptureReader.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace capture {
namespace {

// Pcap header fields are read little-endian, the only byte order this reader accepts; bytes d4 c3
// b2 a1 give 0xa1b2c3d4.
std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
// Network byte order, used for TCP sequence numbers and frame length prefixes; bytes 00 00 01 00
// give 256.
std::uint32_t Be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}
std::uint16_t Be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// One direction of the connection: bytes placed by sequence number, frames cut as they complete.
struct Stream
{
    // Sequence number of the first data byte (SYN seq + 1); while unset, Add drops everything.
    std::optional<std::uint32_t> base;
    std::vector<std::uint8_t> bytes;
    // `contiguous` is the size of `bytes`, the gap-free prefix from base; `cut` is how much of it
    // frames have already taken.
    std::size_t contiguous = 0;
    std::size_t cut = 0;
    // Segments keyed by offset from base, kept until the contiguous data reaches their start.
    std::map<std::size_t, std::vector<std::uint8_t>> pending;

    void Add(std::uint32_t seq, const std::uint8_t* data, std::size_t n)
    {
        if (!base || n == 0)
            return;
        // The subtraction is done in 32 bits, so a wrap of the sequence space still gives the
        // right offset: base 0xFFFFFFF0 and seq 0x10 give 32.
        const std::size_t at = static_cast<std::uint32_t>(seq - *base);
        // A retransmission at the same offset replaces the earlier copy.
        pending[at].assign(data, data + n);
        // Takes segments in offset order while each starts at or before the contiguous end.
        // Segments that lie wholly inside are only erased; overlapping ones add their new tail.
        // Example: contiguous 100 and a 30-byte segment at 90 give skip 10, 20 bytes appended,
        // contiguous 120.
        for (auto it = pending.begin(); it != pending.end() && it->first <= contiguous;) {
            const std::size_t end = it->first + it->second.size();
            if (end > contiguous) {
                const std::size_t skip = contiguous - it->first;
                bytes.insert(bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(skip),
                             it->second.end());
                contiguous = end;
            }
            it = pending.erase(it);
        }
    }

    void Cut(bool toServer, std::vector<Frame>& out)
    {
        // A partial length or body stops the loop, and the next Cut resumes it. Example: 10 bytes
        // left with length 8 means 6 < 8, so it waits.
        while (contiguous - cut >= 4) {
            const std::uint32_t len = Be32(&bytes[cut]);
            // Written as a subtraction so that a huge length cannot overflow the sum.
            if (contiguous - cut - 4 < len)
                break;
            Frame f;
            f.toServer = toServer;
            f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cut + 4),
                             bytes.begin() + static_cast<std::ptrdiff_t>(cut + 4 + len));
            out.push_back(std::move(f));
            cut += 4 + len;
        }
    }
};

// Takes whitespace-separated hex words and keeps the low byte of each; std::stoul throws on a word
// that is not hex.
std::vector<std::uint8_t> ParseHex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

} // namespace

bool ReadPcapFrames(const std::string& path, std::uint16_t serverPort, std::vector<Frame>& frames,
                    std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that fails to open leaves failbit set without eofbit, so it is reported here.
    if (!in.good() && !in.eof()) {
        error = "cannot read " + path;
        return false;
    }
    // Checks the magic number and link type 1 (Ethernet) in the 24-byte global header.
    if (file.size() < 24 || Le32(file.data()) != 0xa1b2c3d4u || Le32(&file[20]) != 1) {
        error = path + ": not a little-endian Ethernet pcap";
        return false;
    }
    std::optional<std::uint16_t> clientPort;
    Stream toServer, toClient;
    std::size_t pos = 24;
    // Each record is a 16-byte header, with the captured length at +8 and the original length at
    // +12, followed by caplen bytes.
    while (pos + 16 <= file.size()) {
        const std::uint32_t caplen = Le32(&file[pos + 8]);
        const std::uint32_t origlen = Le32(&file[pos + 12]);
        pos += 16;
        if (pos + caplen > file.size()) {
            error = path + ": truncated record";
            return false;
        }
        const std::uint8_t* p = &file[pos];
        pos += caplen;
        // Skips frames too short for Ethernet plus a minimal IPv4 header, and frames whose
        // EtherType is not IPv4.
        if (caplen < 14 + 20 || Be16(p + 12) != 0x0800)
            continue;
        const std::uint8_t* ip = p + 14;
        // IHL counts 32-bit words; 5 means 20 bytes.
        const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        // Protocol 6 is TCP, and a minimal TCP header must fit; only packets passing this reach
        // the snap-length check.
        if (ip[9] != 6 || caplen < 14 + ihl + 20)
            continue;
        if (caplen != origlen) {
            error = path + ": packets were cut at capture time";
            return false;
        }
        // The IP total length, not caplen, bounds the payload, so Ethernet padding on short frames
        // is not taken as data.
        const std::size_t ipTotal = Be16(ip + 2);
        const std::uint8_t* tcp = ip + ihl;
        const std::size_t thl = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        const std::uint16_t src = Be16(tcp), dst = Be16(tcp + 2);
        const std::uint32_t seq = Be32(tcp + 4);
        const bool syn = (tcp[13] & 0x02) != 0;
        const bool up = dst == serverPort;
        if (!up && src != serverPort)
            continue;
        const std::uint16_t peer = up ? src : dst;
        // The connection chosen is the first one whose SYN goes to the server; earlier segments
        // and other client ports are ignored.
        if (!clientPort) {
            if (!syn || !up)
                continue;
            clientPort = peer;
        }
        if (peer != *clientPort)
            continue;
        Stream& s = up ? toServer : toClient;
        // Each side's SYN (the client's SYN, the server's SYN-ACK) sets that direction's base; any
        // data carried on a SYN is not added.
        if (syn) {
            s.base = seq + 1;
            continue;
        }
        // Example: total 60, ihl 20, thl 32 give 8 data bytes; a pure ACK gives 0, and Add ignores
        // it.
        const std::size_t dataLen = ipTotal - ihl - thl;
        s.Add(seq, tcp + thl, dataLen);
        // Cutting after every segment yields frames in the order their last byte arrived, with
        // both directions interleaved.
        s.Cut(up, frames);
    }
    // Success needs only that a SYN to the server was seen.
    if (!clientPort) {
        error = path + ": no connection to port " + std::to_string(serverPort);
        return false;
    }
    return true;
}

bool ReadListing(const std::string& path, std::vector<ListedFrame>& frames, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    ListedFrame* hexTarget = nullptr;
    bool inHex = false;
    while (std::getline(in, line)) {
        // Once seen, the marker switches every following line into hex mode.
        if (line.rfind("# full payload hex", 0) == 0) {
            inHex = true;
            continue;
        }
        if (line.empty() || line[0] == '#' || line.rfind("--", 0) == 0)
            continue;
        std::istringstream fields(line);
        if (!inHex) {
            ListedFrame f;
            std::string time, port, dir, off, len, id;
            // Fields are seq, time, port, direction, offset, len=N and id=N; time, port and offset
            // are read but not kept.
            fields >> f.seq >> time >> port >> dir >> off >> len >> id;
            if (!fields || len.rfind("len=", 0) != 0 || id.rfind("id=", 0) != 0) {
                error = path + ": unreadable line: " + line;
                return false;
            }
            // Any direction other than "C->S" counts as server to client.
            f.toServer = dir == "C->S";
            f.length = std::stoul(len.substr(4));
            f.id = std::stoi(id.substr(3));
            frames.push_back(std::move(f));
        } else if (line[0] != ' ') {
            int seq = 0;
            fields >> seq;
            hexTarget = nullptr;
            for (ListedFrame& f : frames)
                if (f.seq == seq)
                    hexTarget = &f;
        } else if (hexTarget) {
            // The first word of a row is its offset and is skipped; the bytes are appended, so
            // rows must come in order.
            std::string offset;
            fields >> offset;
            std::string rest;
            std::getline(fields, rest);
            const std::vector<std::uint8_t> bytes = ParseHex(rest);
            hexTarget->fullPayload.insert(hexTarget->fullPayload.end(), bytes.begin(), bytes.end());
        }
    }
    return true;
}

} // namespace capture

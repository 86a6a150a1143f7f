#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the recorded autopatcher conversations: the TCP streams of a pcap file cut into
// PacketizedTCP frames, and the listing (messages.txt) that names every frame.
namespace capture {

struct Frame
{
    bool toServer = false;
    std::vector<std::uint8_t> payload;
};

struct ListedFrame
{
    int seq = 0;
    bool toServer = false;
    std::size_t length = 0;
    int id = 0;
    std::vector<std::uint8_t> fullPayload; // empty unless the listing holds its full hex
};

// Frames of the first TCP connection with serverPort, in the order their last byte arrived
// (both directions interleaved). False with a reason on a malformed or truncated capture.
bool ReadPcapFrames(const std::string& path, std::uint16_t serverPort, std::vector<Frame>& frames,
                    std::string& error);

bool ReadListing(const std::string& path, std::vector<ListedFrame>& frames, std::string& error);

} // namespace capture

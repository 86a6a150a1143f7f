#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "autopatcher/wire/AutopatcherMessages.h"

// A small autopatcher client for tests, built on the message codec and a plain socket: it speaks
// the PacketizedTCP framing itself, so every byte the server sends is seen and checked.
class WireClient
{
public:
    ~WireClient();
    bool Connect(unsigned short port);
    void Close();
    bool SendFrame(const autopatcher::Bytes& payload);
    // False on timeout or end of stream.
    bool ReadFrame(autopatcher::Bytes& payload, int timeoutMs);
    // Writes a raw frame header announcing `length` bytes (for oversize tests).
    bool SendRaw(const std::vector<std::uint8_t>& bytes);
    bool IsClosedByPeer(int timeoutMs);

private:
    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
};

// One update run as RakNet's client does it, recording what happened.
struct UpdateRun
{
    bool ok = false;
    std::string error;
    std::vector<int> ids; // message IDs received, in order
    std::vector<std::string> deleted, requested, patched, whole;
    std::string serverError; // text of an ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR
    double serverDate = 0;
    bool sentPatchRequest = false;
};

// Requests the changes since `date` for `app` and brings `dir` up to date. Patches are applied
// with Debian's bspatch and checked against the hash they carry.
UpdateRun RunUpdate(WireClient& client, const std::string& app, const std::filesystem::path& dir, double date,
                    std::uint16_t setId = 0);

// name -> content of every regular file below dir, the client's state folder ".launcher" left out.
std::vector<std::pair<std::string, std::string>> TreeContents(const std::filesystem::path& dir);

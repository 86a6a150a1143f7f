#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "PluginInterface2.h"
#include "RakNetTypes.h"
#include "autopatcher/client/PayloadPiece.h"
#include "autopatcher/client/RequestedFile.h"
#include "platform/Result.h"

namespace autopatcher {

// Sits in front of RakNet's FileListTransfer, which trusts the sender's counts, offsets and
// lengths. Every transfer message from the server (header, file, chunk, and the transport's
// progress notes for large frames) is read the way FileListTransfer reads it and checked against
// the files that were asked for; a message that does not fit is dropped and reported, and the
// owner then closes the connection.
class TransferGuard : public RakNet::PluginInterface2
{
public:
    using ViolationHandler = std::function<void(const std::string& reason)>;
    using PayloadSink = std::function<void(const PayloadPiece& piece)>;

    // The most one message may announce. Our server sends chunks of at most its chunk size and
    // RakNet's at most 16 MiB; a whole file in one message would be held in memory as it arrives.
    static constexpr std::uint32_t kMaxMessageBytes = 64u << 20;

    // Largest payload accepted for a file: the listed size for a whole file, a bound for patches.
    static std::uint64_t MaxPayload(const RequestedFile& file, std::uint8_t op);
    // Judges the length a message announces before any of its bytes are kept.
    static platform::Status CheckAnnouncedLength(std::uint32_t announced);

    void SetHost(const RakNet::SystemAddress& host) { m_host = host; }
    void SetViolationHandler(ViolationHandler handler) { m_onViolation = std::move(handler); }
    // Takes the payload bytes of every checked file message, so that FileListTransfer never holds
    // a file in memory: chunks before the last are acknowledged here and go no further; the
    // message ending a file reaches FileListTransfer emptied of its bytes, to be counted there.
    void SetPayloadSink(PayloadSink sink) { m_sink = std::move(sink); }
    void Expect(std::uint16_t setId, SharedRequestedFiles files);
    void Clear();

    RakNet::PluginReceiveResult OnReceive(RakNet::Packet* packet) override;

private:
    struct Incoming
    {
        std::string name;
        std::uint32_t dataLength = 0;
        std::uint32_t received = 0;
        std::uint8_t op = 0;
    };
    struct FileHeader
    {
        std::uint8_t op = 0;
        std::uint32_t extra1 = 0, extra2 = 0, extra3 = 0;
        std::uint16_t setId = 0;
        std::string name;
        std::uint32_t index = 0;
        std::uint32_t dataLength = 0;
        std::uint32_t offset = 0;
        std::uint32_t chunkLength = 0;
        bool done = true;
        std::uint64_t bytesAfterHeader = 0;
    };

    platform::Status CheckHeader(RakNet::Packet* packet);
    platform::Status CheckFile(const unsigned char* data, std::size_t length, bool chunked, bool complete,
                               FileHeader* checked = nullptr);
    platform::Status CheckAskedFor(const FileHeader& h) const;
    platform::Status CheckSequence(const FileHeader& h, bool chunked) const;
    platform::Status CheckBounds(const FileHeader& h, bool chunked) const;
    void Record(const FileHeader& h);
    RakNet::PluginReceiveResult TakePayload(RakNet::Packet* packet, const FileHeader& h, bool chunked);
    // True when the note is to be dropped quietly (its frame start cannot be read yet).
    platform::Result<bool> CheckProgress(RakNet::Packet* packet);
    static bool ReadFileHeader(const unsigned char* data, std::size_t length, bool chunked, FileHeader& out);
    RakNet::PluginReceiveResult Reject(const std::string& why);

    RakNet::SystemAddress m_host = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
    ViolationHandler m_onViolation;
    PayloadSink m_sink;
    std::uint32_t m_totalBytes = 0;
    bool m_active = false;
    bool m_gotHeader = false;
    std::uint16_t m_setId = 0;
    std::uint32_t m_fileCount = 0;
    SharedRequestedFiles m_wanted = std::make_shared<const RequestedFiles>();
    std::map<std::string, bool> m_delivered;
    std::map<std::uint32_t, Incoming> m_byIndex;
};

} // namespace autopatcher

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autopatcher/support/Bytes.h"
#include "platform/Result.h"

// Plain forms of the autopatcher messages and their exact wire encoding (RakNet 4.081 bit
// packing). Encoders return the PacketizedTCP payload (message ID first, no length prefix);
// decoders take such a payload, check every length against the bytes present and never
// allocate more than the payload holds.
namespace autopatcher {

// Entries of one file list our peers take; a longer list is refused as malformed.
inline constexpr std::size_t kMaxListEntries = 1000000;
// RakNet's own client silently drops a list longer than this (and then waits forever).
inline constexpr std::size_t kRakNetClientListEntries = 10000;
// Limits RakNet's receivers enforce; we hold our peers to the same.
inline constexpr int kMaxNameChars = 512;  // names on the wire carry at most 511 bytes
inline constexpr int kMaxErrorChars = 256; // error text carries at most 255 bytes
inline constexpr std::uint32_t kHashBytes = 4;

// One entry of a FileList: a name, optionally the 4-byte hash of a file and its size.
struct ListEntry
{
    std::string name;
    std::uint8_t op = 0;
    std::uint32_t extra1 = 0;
    std::uint32_t extra2 = 0;
    Bytes data;
    std::uint32_t fileLength = 0;

    static ListEntry NameOnly(std::string name);
    static ListEntry WithHash(std::string name, std::uint32_t hash, std::uint32_t fileLength);
    // The hash this entry carries, when its data is exactly 4 bytes.
    std::optional<std::uint32_t> Hash() const;
    bool operator==(const ListEntry&) const = default;
};

// ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE, client to server.
struct ChangelistRequest
{
    std::string application;
    double lastUpdateDate = 0;
    bool operator==(const ChangelistRequest&) const = default;
};

// ID_AUTOPATCHER_CREATION_LIST, server to client.
struct CreationList
{
    std::vector<ListEntry> files;
    double serverDate = 0;
    double echoedDate = 0;
    bool operator==(const CreationList&) const = default;
};

// ID_AUTOPATCHER_DELETION_LIST, server to client.
struct DeletionList
{
    std::vector<ListEntry> files;
    bool operator==(const DeletionList&) const = default;
};

// ID_AUTOPATCHER_GET_PATCH, client to server.
struct PatchRequest
{
    std::uint16_t setId = 0;
    double date = 0;
    std::string application;
    std::vector<ListEntry> files;
    bool operator==(const PatchRequest&) const = default;
};

// ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR, server to client.
struct RepositoryError
{
    std::string text;
    bool operator==(const RepositoryError&) const = default;
};

// ID_AUTOPATCHER_FINISHED_INTERNAL (always dated) and ID_AUTOPATCHER_FINISHED (dated when the
// server sends it, the ID alone when a client raises it).
struct Finished
{
    bool internal = false;
    std::optional<double> serverDate;
    bool operator==(const Finished&) const = default;
};

// op, extra1..3 as ID_FILE_LIST_TRANSFER_FILE and ID_FILE_LIST_REFERENCE_PUSH carry them (plain
// fields, extra3 included).
struct TransferContext
{
    std::uint8_t op = 0;
    std::uint32_t extra1 = 0;
    std::uint32_t extra2 = 0;
    std::uint32_t extra3 = 0;
    bool operator==(const TransferContext&) const = default;
};

// ID_FILE_LIST_TRANSFER_HEADER, server to client.
struct TransferHeader
{
    std::uint16_t setId = 0;
    std::uint32_t fileCount = 0; // 0: the set is empty and the count fields are absent
    std::uint32_t totalBytes = 0;
    bool operator==(const TransferHeader&) const = default;
};

// ID_FILE_LIST_TRANSFER_FILE (one whole payload) and ID_FILE_LIST_REFERENCE_PUSH (one chunk of a
// payload), server to client.
struct TransferFile
{
    bool chunked = false; // true: ID_FILE_LIST_REFERENCE_PUSH
    TransferContext context;
    std::uint16_t setId = 0;
    std::string name;
    std::uint32_t setIndex = 0;
    std::uint32_t dataLength = 0; // the whole payload
    std::uint32_t chunkOffset = 0;
    bool done = true;
    Bytes data; // the whole payload, or this chunk when chunked
    bool operator==(const TransferFile&) const = default;
};

// ID_FILE_LIST_REFERENCE_PUSH_ACK, client to server.
struct ReferencePushAck
{
    std::uint16_t setId = 0;
    bool operator==(const ReferencePushAck&) const = default;
};

Bytes Encode(const ChangelistRequest& m);
Bytes Encode(const CreationList& m);
Bytes Encode(const DeletionList& m);
Bytes Encode(const PatchRequest& m);
Bytes Encode(const RepositoryError& m);
Bytes Encode(const Finished& m);
Bytes Encode(const TransferHeader& m);
Bytes Encode(const TransferFile& m);
Bytes Encode(const ReferencePushAck& m);
// ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES: the ID alone.
Bytes EncodeCannotDownloadOriginal();

// The header part of a TransferFile (everything before the payload bytes), so a sender can send a
// large payload without copying it into the message.
Bytes EncodeTransferFileHeader(const TransferFile& m);
// The same for a payload that is not in `m.data`: `dataBytes` of it follow the header.
Bytes EncodeTransferFileHeader(const TransferFile& m, std::uint32_t dataBytes);

// Writes a creation or deletion list entry by entry, so a list of a million names is never held
// as ListEntry values first. Exactly `count` entries must be added.
class ListWriter
{
public:
    static ListWriter Creations(std::uint32_t count);
    static ListWriter Deletions(std::uint32_t count);
    ListWriter(ListWriter&&) noexcept;
    ~ListWriter();

    void Add(const ListEntry& entry);
    // Fails when the entries added are not as many as announced.
    platform::Result<Bytes> Finish();                                     // deletions
    platform::Result<Bytes> Finish(double serverDate, double echoedDate); // creations

private:
    struct Stream;
    ListWriter(std::uint8_t id, std::uint32_t count);
    std::unique_ptr<Stream> m_stream;
};

// Each fails with a one-line reason when the bytes are not that message.
platform::Status Decode(ByteView in, ChangelistRequest& out);
platform::Status Decode(ByteView in, CreationList& out);
platform::Status Decode(ByteView in, DeletionList& out);
platform::Status Decode(ByteView in, PatchRequest& out);
// A PatchRequest with its list handed over one entry at a time (`out.files` stays empty), for
// requests of up to kMaxListEntries names; an error from `entry` stops the decoding and is returned.
platform::Status Decode(ByteView in, PatchRequest& out,
                        const std::function<platform::Status(const ListEntry&)>& entry);
platform::Status Decode(ByteView in, RepositoryError& out);
platform::Status Decode(ByteView in, Finished& out);
platform::Status Decode(ByteView in, TransferHeader& out);
platform::Status Decode(ByteView in, TransferFile& out);
// Where the payload of a TransferFile starts and how long it is.
struct TransferFileHeader
{
    std::size_t headerBytes = 0;
    std::uint32_t dataBytes = 0;
};
// A TransferFile from the first bytes of its message (the header; the payload need not be
// there), for a receiver that streams the payload elsewhere. `out.data` stays empty.
platform::Result<TransferFileHeader> DecodeTransferFileHeader(ByteView prefix, TransferFile& out);
platform::Status Decode(ByteView in, ReferencePushAck& out);

// RakNet's file hash (SuperFastHash in 64 KiB blocks) and its 4-byte big-endian wire form.
std::uint32_t HashBytes(ByteView data);
Bytes HashToWire(std::uint32_t hash);
std::optional<std::uint32_t> HashFromWire(ByteView data);

// The name RakNet gives a message ID, for logs ("ID_AUTOPATCHER_GET_PATCH", or "id 200").
std::string MessageName(std::uint8_t id);

} // namespace autopatcher

/*
 * Checks the file-list transfer from the one server address before passing it on to
 * FileListTransfer. Expect arms the guard with a set id and the requested files. The set's header
 * must then arrive once and announce no more files than were asked for. Each file or chunk message
 * must name an asked-for file, have a kind and size the list allows, keep its index consistent and
 * send its chunks in order; it is tracked in m_byIndex until its last byte and in m_delivered
 * after. Progress notes are judged by their announced size, so an oversized message is refused
 * before it arrives. A violation clears the state, reports through m_onViolation and drops the
 * packet. With a sink set, payload bytes go to the sink and the message continues emptied.
 */
#include "autopatcher/client/TransferGuard.h"

#include <cstring>
#include <string>

#include "AutopatcherPatchContext.h"
#include "BitStream.h"
#include "FileListNodeContext.h"
#include "MessageIdentifiers.h"
#include "TCPInterface.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/StringDecoder.h"

namespace autopatcher {

namespace {

// Lists are at most 10 000 entries of a name and a hash: a few megabytes.
constexpr std::uint64_t kMaxOtherFrame = 16u << 20;
// Room for the fields in front of a payload (a 511-byte name at most).
constexpr std::uint64_t kHeaderSlack = 4096;
// The transport's progress note: ID, three native u32, then the frame's first 64 KiB.
constexpr std::size_t kProgressPrefix = 1 + 3 * sizeof(std::uint32_t);

} // namespace

std::uint64_t TransferGuard::MaxPayload(const RequestedFile& file, std::uint8_t op)
{
    // A whole file must fit exactly; the caller also requires equality with the listed size.
    if (op == PC_WRITE_FILE)
        return file.size;
    // A patch of content that does not compress can exceed the file a little; allow an eighth
    // more plus room for the three compressed streams' headers and the hashes.
    return std::uint64_t{file.size} + file.size / 8 + (1u << 20);
}

platform::Status TransferGuard::CheckAnnouncedLength(std::uint32_t announced)
{
    // The limit is shown in whole MiB, rounded down.
    if (announced > kMaxMessageBytes)
        return platform::Fail("a message of " + std::to_string(announced) +
                              " bytes announced, more than the " + std::to_string(kMaxMessageBytes >> 20) +
                              " MiB a message may have");
    return {};
}

void TransferGuard::Expect(std::uint16_t setId, SharedRequestedFiles files)
{
    // Clearing first ensures no index, delivery or header flag from an earlier set carries into
    // the new one.
    Clear();
    m_active = true;
    m_setId = setId;
    m_wanted = std::move(files);
}

void TransferGuard::Clear()
{
    m_active = false;
    m_gotHeader = false;
    m_fileCount = 0;
    // Reset to an empty list rather than null, so find and size stay valid while the guard is
    // idle.
    m_wanted = std::make_shared<const RequestedFiles>();
    m_delivered.clear();
    m_byIndex.clear();
}

RakNet::PluginReceiveResult TransferGuard::Reject(const std::string& why)
{
    // After a violation the guard is inactive, so any further file messages of that set are
    // dropped as unexpected.
    Clear();
    if (m_onViolation)
        m_onViolation(why);
    return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
}

bool TransferGuard::ReadFileHeader(const unsigned char* data, std::size_t length, bool chunked,
                                   FileHeader& out)
{
    RakNet::BitStream in(const_cast<unsigned char*>(data), static_cast<unsigned int>(length), false);
    in.IgnoreBits(8);
    FileListNodeContext context;
    in >> context;
    // The context read reports no failure, so an overrun is detected by comparing the read offset
    // with the bits present.
    if (in.GetReadOffset() > in.GetNumberOfBitsUsed())
        return false;
    out.op = context.op;
    out.extra1 = context.flnc_extraData1;
    out.extra2 = context.flnc_extraData2;
    out.extra3 = context.flnc_extraData3;
    if (!in.Read(out.setId))
        return false;
    if (!StringDecoder::Decode(in, 512, out.name))
        return false;
    if (!in.ReadCompressed(out.index) || !in.ReadCompressed(out.dataLength))
        return false;
    if (chunked) {
        if (!in.ReadCompressed(out.offset) || !in.ReadCompressed(out.chunkLength) || !in.Read(out.done))
            return false;
    } else {
        // An unchunked message is one chunk spanning the whole payload and always ends it.
        out.offset = 0;
        out.chunkLength = out.dataLength;
        out.done = true;
    }
    in.AlignReadToByteBoundary();
    // For example, a 1000-byte message whose header ends at bit 250 aligns to bit 256, which is 32
    // bytes, leaving 968 bytes after the header.
    const std::uint64_t usedBytes = (in.GetReadOffset() + 7) / 8;
    if (usedBytes > length)
        return false;
    out.bytesAfterHeader = length - usedBytes;
    return true;
}

platform::Status TransferGuard::CheckHeader(RakNet::Packet* packet)
{
    RakNet::BitStream in(packet->data, packet->length, false);
    in.IgnoreBits(8);
    std::uint16_t setId = 0;
    bool any = false;
    std::uint32_t count = 0, total = 0;
    // Count and total are present only when the any flag is set; otherwise the set announces no
    // files.
    if (!in.Read(setId) || !in.Read(any) || (any && (!in.ReadCompressed(count) || !in.ReadCompressed(total))))
        return platform::Fail("malformed transfer header");
    // Only one header is accepted per Expect; a repeat for the same set is refused too.
    if (setId != m_setId || m_gotHeader)
        return platform::Fail("transfer header for a set that was not asked for");
    if (count > m_wanted->size())
        return platform::Fail("transfer header announces more files than were asked for");
    m_gotHeader = true;
    m_fileCount = any ? count : 0;
    m_totalBytes = any ? total : 0;
    return {};
}

platform::Status TransferGuard::CheckFile(const unsigned char* data, std::size_t length, bool chunked,
                                          bool complete, FileHeader* checked)
{
    FileHeader h;
    // A progress note carries only a frame's start, so a header cut short there is not yet a
    // violation.
    if (!ReadFileHeader(data, length, chunked, h)) {
        if (!complete)
            return {}; // a progress note cut inside the header: nothing to judge yet
        return platform::Fail("malformed file message");
    }
    if (auto asked = CheckAskedFor(h); !asked)
        return asked;
    if (auto sequence = CheckSequence(h, chunked); !sequence)
        return sequence;
    // Identity and order are checked on partial frames too, but bounds and recording only on
    // complete messages. A rejected message therefore leaves the state unchanged.
    if (!complete)
        return {};
    if (auto bounds = CheckBounds(h, chunked); !bounds)
        return bounds;
    if (checked)
        *checked = h;
    Record(h);
    return {};
}

// The file belongs to the set, was asked for, and comes as the kind and size the list allows.
platform::Status TransferGuard::CheckAskedFor(const FileHeader& h) const
{
    if (h.setId != m_setId || !m_gotHeader)
        return platform::Fail("file for a set that was not asked for");
    const auto wanted = m_wanted->find(h.name);
    // A file already delivered in full counts as not asked for, so a second delivery is refused.
    if (wanted == m_wanted->end() || m_delivered.count(h.name))
        return platform::Fail("file \"" + h.name + "\" was not asked for");
    // An announced count of 3 allows indexes 0 to 2.
    if (h.index >= m_fileCount)
        return platform::Fail("file index beyond the announced count");
    const bool whole = h.op == PC_WRITE_FILE;
    const bool patch = h.op == PC_HASH_1_WITH_PATCH || h.op == PC_HASH_2_WITH_PATCH;
    if (!whole && !(patch && wanted->second.patchable))
        return platform::Fail("unexpected kind of payload for \"" + h.name + "\"");
    if (h.dataLength > MaxPayload(wanted->second, h.op) || (whole && h.dataLength != wanted->second.size))
        return platform::Fail("payload size for \"" + h.name + "\" does not match the file list");
    return {};
}

// One index per file, and a chunked file's chunks in order.
platform::Status TransferGuard::CheckSequence(const FileHeader& h, bool chunked) const
{
    // A known index must keep its name, length and op. A new index must not carry a name already
    // in progress under another one, which takes a scan of the files in progress.
    const auto known = m_byIndex.find(h.index);
    if (known != m_byIndex.end()) {
        if (known->second.name != h.name || known->second.dataLength != h.dataLength ||
            known->second.op != h.op)
            return platform::Fail("file index reused with other contents");
    } else {
        for (const auto& [index, incoming] : m_byIndex) {
            if (incoming.name == h.name)
                return platform::Fail("file \"" + h.name + "\" sent under two indexes");
        }
    }
    const std::uint32_t received = known == m_byIndex.end() ? 0 : known->second.received;
    // After chunks covering bytes 0 to 65535, the next chunk must start at offset 65536.
    if (chunked && h.offset != received)
        return platform::Fail("chunk offset out of sequence");
    if (!chunked && known != m_byIndex.end())
        return platform::Fail("whole file sent under the index of a chunked one");
    return {};
}

// The message holds the bytes it announces, within the payload, and ends it when it says so.
platform::Status TransferGuard::CheckBounds(const FileHeader& h, bool chunked) const
{
    // The 64-bit sum keeps a huge offset from wrapping below the length.
    if (std::uint64_t{h.offset} + h.chunkLength > h.dataLength)
        return platform::Fail("chunk beyond the payload's length");
    if (h.chunkLength > h.bytesAfterHeader)
        return platform::Fail("message shorter than the length it announces");
    const bool ends = std::uint64_t{h.offset} + h.chunkLength == h.dataLength;
    // The done flag must match whether this chunk reaches the end; a zero-length chunk is allowed
    // only for an empty payload.
    if (chunked && (h.done != ends || (h.chunkLength == 0 && h.dataLength != 0)))
        return platform::Fail("chunk end marker does not match its length");
    return {};
}

void TransferGuard::Record(const FileHeader& h)
{
    // A finished file moves to m_delivered and frees its index; an unfinished one keeps the byte
    // count that the next chunk's offset must match.
    if (std::uint64_t{h.offset} + h.chunkLength == h.dataLength) {
        m_delivered[h.name] = true;
        m_byIndex.erase(h.index);
        return;
    }
    Incoming& in = m_byIndex[h.index];
    in.name = h.name;
    in.dataLength = h.dataLength;
    in.op = h.op;
    in.received = h.offset + h.chunkLength;
}

platform::Result<bool> TransferGuard::CheckProgress(RakNet::Packet* packet)
{
    // A note holding no frame bytes passes on unjudged.
    if (packet->length <= kProgressPrefix)
        return false;
    std::uint32_t totalParts = 0;
    std::memcpy(&totalParts, packet->data + 1 + sizeof(std::uint32_t), sizeof totalParts);
    // The second u32 after the ID is read as the frame's part count. For example, 300 parts
    // announce 19660800 bytes, beyond the 16 MiB allowed for frames other than files.
    const std::uint64_t announced = std::uint64_t{totalParts} * 65536;
    const unsigned char* frame = packet->data + kProgressPrefix;
    const std::size_t frameLength = packet->length - kProgressPrefix;
    const unsigned char id = frame[0];
    if (id != ID_FILE_LIST_TRANSFER_FILE && id != ID_FILE_LIST_REFERENCE_PUSH) {
        if (announced > kMaxOtherFrame)
            return platform::Fail("oversized message announced");
        return false;
    }
    FileHeader h;
    const bool chunked = id == ID_FILE_LIST_REFERENCE_PUSH;
    if (!m_active || !ReadFileHeader(frame, frameLength, chunked, h)) {
        // The note's copy of the frame start can be unfilled when it was cut short; only a large
        // announcement is worth stopping for then.
        if (announced > kMaxOtherFrame)
            return platform::Fail("oversized message announced");
        // A note whose frame start cannot be read, or that arrives while no set is expected, is
        // dropped rather than passed on.
        return true;
    }
    if (auto file = CheckFile(frame, frameLength, chunked, false); !file)
        return file.Failure();
    // The header was readable and CheckFile passed CheckAskedFor on it, so the file is in the list
    // here.
    const auto wanted = m_wanted->find(h.name);
    // For the 8 MiB patch above, a note announcing more than 10485760 + 4096 bytes is refused.
    if (announced > MaxPayload(wanted->second, h.op) + kHeaderSlack)
        return platform::Fail("oversized file message announced");
    return false;
}

RakNet::PluginReceiveResult TransferGuard::TakePayload(RakNet::Packet* packet, const FileHeader& h,
                                                       bool chunked)
{
    PayloadPiece piece;
    piece.setId = h.setId;
    piece.index = h.index;
    piece.name = h.name;
    piece.op = h.op;
    piece.dataLength = h.dataLength;
    piece.offset = h.offset;
    // The payload starts where the header ends, at the last bytesAfterHeader bytes. Piece.data
    // points into the packet, which is freed after this message, so the sink must copy what it
    // keeps.
    piece.data = packet->data + (packet->length - h.bytesAfterHeader);
    piece.length = h.chunkLength;
    piece.last = h.done;
    piece.chunked = chunked;
    piece.fileCount = m_fileCount;
    piece.totalBytes = m_totalBytes;
    m_sink(piece);
    // Chunks before the last are taken whole here, acknowledged and dropped, so FileListTransfer
    // only sees the final message.
    if (!h.done) {
        // FileListTransfer acknowledges every chunk it sees; this one it will not see.
        const autopatcher::Bytes ack = autopatcher::Encode(autopatcher::ReferencePushAck{h.setId});
        tcpInterface->Send(reinterpret_cast<const char*>(ack.data()), static_cast<unsigned>(ack.size()),
                           packet->systemAddress, false);
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }
    // The same message without its bytes: FileListTransfer counts the file and reports it.
    autopatcher::TransferFile emptied;
    emptied.chunked = chunked;
    emptied.context = {h.op, h.extra1, h.extra2, h.extra3};
    emptied.setId = h.setId;
    // Nor its name: the sink has it under the index, and a name costs a Huffman round trip.
    emptied.setIndex = h.index;
    emptied.dataLength = 0;
    emptied.chunkOffset = 0;
    emptied.done = true;
    const autopatcher::Bytes header = autopatcher::EncodeTransferFileHeader(emptied);
    // The shorter header is written over the packet's own bytes, so it must fit inside them.
    if (header.size() > packet->length)
        return Reject("cannot re-encode a file message");
    std::memcpy(packet->data, header.data(), header.size());
    packet->length = static_cast<unsigned>(header.size());
    // Both lengths shrink, so readers further on see the header alone and no payload.
    packet->bitSize = static_cast<RakNet::BitSize_t>(header.size() * 8);
    return RakNet::RR_CONTINUE_PROCESSING;
}

RakNet::PluginReceiveResult TransferGuard::OnReceive(RakNet::Packet* packet)
{
    // Only messages from the assigned server address are checked; anything else passes untouched.
    if (packet->length == 0 || packet->systemAddress != m_host || m_host == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
        return RakNet::RR_CONTINUE_PROCESSING;
    const unsigned char id = packet->data[0];
    switch (id) {
    case ID_FILE_LIST_TRANSFER_HEADER: {
        if (!m_active)
            return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
        const platform::Status header = CheckHeader(packet);
        return header ? RakNet::RR_CONTINUE_PROCESSING : Reject(header.Message());
    }
    case ID_FILE_LIST_TRANSFER_FILE:
    case ID_FILE_LIST_REFERENCE_PUSH:
        // Between sets nothing is expected; FileListTransfer would drop it too.
        if (!m_active)
            return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
        {
            FileHeader h;
            const bool chunked = id == ID_FILE_LIST_REFERENCE_PUSH;
            if (auto file = CheckFile(packet->data, packet->length, chunked, true, &h); !file)
                return Reject(file.Message());
            // Without a sink, a checked message continues unchanged with its payload.
            return m_sink ? TakePayload(packet, h, chunked) : RakNet::RR_CONTINUE_PROCESSING;
        }
    case ID_DOWNLOAD_PROGRESS: {
        const platform::Result<bool> drop = CheckProgress(packet);
        if (!drop)
            return Reject(drop.Message());
        // A true result drops the note; false passes it on.
        return drop.Value() ? RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE : RakNet::RR_CONTINUE_PROCESSING;
    }
    default:
        return RakNet::RR_CONTINUE_PROCESSING;
    }
}

} // namespace autopatcher

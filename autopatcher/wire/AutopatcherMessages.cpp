/*
 * Encodes and decodes the autopatcher's network messages as RakNet bit streams. Each message
 * starts with a one-byte id, followed by fields written plain, compressed, as Huffman-coded
 * strings or as single bits. Decoding goes through Reader, which checks every field against the
 * bits left and remembers the first failure, so each Decode chains its reads with && and reports
 * through Finish. File lists share one entry layout, written by WriteEntry and read by
 * ReadEntries. ListWriter writes a list's count before its entries, and a TransferFile header can
 * be decoded from a prefix before the payload arrives.
 */
#include "autopatcher/wire/AutopatcherMessages.h"

#include <mutex>

#include <BitStream.h>
#include <MessageIdentifiers.h>
#include <StringCompressor.h>

#include "autopatcher/wire/RakNetHash.h"
#include "autopatcher/wire/StringDecoder.h"

namespace autopatcher {
namespace {

RakNet::StringCompressor& Strings()
{
    // The shared Huffman coder exists only while someone holds a reference; we keep one for good.
    static std::once_flag once;
    // call_once takes the reference a single time even when several threads encode at once, and
    // the reference is never released.
    std::call_once(once, [] { RakNet::StringCompressor::AddReference(); });
    return *RakNet::StringCompressor::Instance();
}

void WriteString(RakNet::BitStream& bs, const std::string& text, int maxChars)
{
    // maxChars limits how many characters the coder writes.
    Strings().EncodeString(text.c_str(), maxChars, &bs);
}

Bytes ToBytes(const RakNet::BitStream& bs)
{
    const unsigned char* p = bs.GetData();
    // Copies only the bytes in use; a partly filled last byte is copied along with its padding
    // bits.
    return Bytes(p, p + bs.GetNumberOfBytesUsed());
}

// Reads a payload with bounds checks on every field; the first failure is kept.
class Reader
{
public:
    // The BitStream is told not to copy, so it reads `in` in place and the view must outlive the
    // Reader.
    explicit Reader(ByteView in)
        : m_bs(const_cast<unsigned char*>(in.data()), static_cast<unsigned int>(in.size()), false)
    {
    }

    // Meant as the first read of each message: unlike the other readers, it does not check for an
    // earlier failure. A wrong id produces a message naming both the id found and the one
    // expected.
    bool Id(std::uint8_t expected, const char* what)
    {
        std::uint8_t id = 0;
        if (m_bs.GetNumberOfUnreadBits() < 8 || !m_bs.Read(id))
            return Fail(std::string("empty message, expected ") + what);
        if (id != expected)
            return Fail(std::string("message ") + MessageName(id) + " where " + what + " was expected");
        return true;
    }

    template <typename T> bool Plain(T& v, const char* field)
    {
        if (!m_ok)
            return false;
        // Checks the bits left before reading, so a short message fails with the field's name.
        if (m_bs.GetNumberOfUnreadBits() < sizeof(T) * 8 || !m_bs.Read(v))
            return Fail(std::string("truncated at ") + field);
        return true;
    }

    template <typename T> bool Compressed(T& v, const char* field)
    {
        if (!m_ok)
            return false;
        // Compressed values vary in length, so no size is checked up front; a failure of
        // ReadCompressed itself is what gets caught.
        if (!m_bs.ReadCompressed(v))
            return Fail(std::string("truncated at ") + field);
        return true;
    }

    bool Bit(bool& v, const char* field)
    {
        if (!m_ok)
            return false;
        if (m_bs.GetNumberOfUnreadBits() < 1)
            return Fail(std::string("truncated at ") + field);
        v = m_bs.ReadBit();
        return true;
    }

    bool String(std::string& out, int maxChars, const char* field)
    {
        if (!m_ok)
            return false;
        if (!StringDecoder::Decode(m_bs, maxChars, out))
            return Fail(std::string("bad string at ") + field);
        return true;
    }

    // Raw bytes at the current bit position; the length is checked before anything is allocated.
    bool Raw(Bytes& out, std::uint32_t count, const char* field)
    {
        if (!m_ok)
            return false;
        // Widened to 64 bits so count * 8 cannot wrap. A claimed count of 2^29 would give 2^32,
        // which is 0 in 32 bits and would pass the check.
        if (static_cast<std::uint64_t>(m_bs.GetNumberOfUnreadBits()) < static_cast<std::uint64_t>(count) * 8)
            return Fail(std::string("length of ") + field + " exceeds the message");
        out.resize(count);
        if (count > 0 && !m_bs.Read(reinterpret_cast<char*>(out.data()), count))
            return Fail(std::string("truncated at ") + field);
        return true;
    }

    void Align() { m_bs.AlignReadToByteBoundary(); }

    bool Double(double& v, const char* field) { return Plain(v, field); }

    std::size_t UnreadBits() const { return m_bs.GetNumberOfUnreadBits(); }

    // Keeps only the first reason. It always returns false, so callers can write `return
    // r.Fail(...)` and chain reads with &&.
    bool Fail(std::string why)
    {
        if (m_ok) {
            m_ok = false;
            m_error = std::move(why);
        }
        return false;
    }

    platform::Status Status() const
    {
        if (m_ok)
            return {};
        return platform::Fail(m_error);
    }

private:
    RakNet::BitStream m_bs;
    bool m_ok = true;
    std::string m_error;
};

// Same layout as FileList::Serialize. Written here because FileList::AddFile asserts on long
// names and merges entries of the same name, and its Deserialize allocates announced lengths
// (up to 2 GB) before checking them against the message.
void WriteEntry(RakNet::BitStream& bs, const ListEntry& e)
{
    bs.WriteCompressed(e.op);
    bs.WriteCompressed(e.extra1);
    bs.WriteCompressed(e.extra2);
    WriteString(bs, e.name, kMaxNameChars);
    const auto dataLength = static_cast<std::uint32_t>(e.data.size());
    // One bit says whether data follows, so an entry with no data spends no length field.
    bs.Write(dataLength > 0);
    if (dataLength > 0) {
        bs.WriteCompressed(dataLength);
        bs.Write(reinterpret_cast<const char*>(e.data.data()), dataLength);
    }
    // The file length is written only when it differs from the data length. An entry with 4 data
    // bytes and a file length of 4 needs only the flag, while one with 4 data bytes for a
    // 1000-byte file also writes 1000.
    bs.Write(e.fileLength == dataLength);
    if (e.fileLength != dataLength)
        bs.WriteCompressed(e.fileLength);
}

void WriteList(RakNet::BitStream& bs, const std::vector<ListEntry>& files)
{
    // The count comes first so the reader can check it before reading any entry.
    bs.WriteCompressed(static_cast<std::uint32_t>(files.size()));
    for (const ListEntry& e : files)
        WriteEntry(bs, e);
}

// Hands each entry to `entry` as it is read; the count is checked before anything is read.
bool ReadEntries(Reader& r, const std::function<platform::Status(const ListEntry&)>& entry)
{
    std::uint32_t count = 0;
    if (!r.Compressed(count, "list count"))
        return false;
    // The cap is checked first, then the minimum size. For example, a count of 1,000 needs at
    // least 31,000 bits, about 3.9 KB, so a shorter message claiming that count fails before any
    // entry is read.
    if (count > kMaxListEntries)
        return r.Fail("file list of " + std::to_string(count) + " entries exceeds " +
                      std::to_string(kMaxListEntries));
    // Each entry takes at least 31 bits (op, two extras, an empty name, two flags).
    if (std::uint64_t{count} * 31 > r.UnreadBits())
        return r.Fail("file list of " + std::to_string(count) + " entries exceeds the message");
    // One entry is reused for every iteration. Its data is cleared and fileLength reset each time,
    // while the other fields are overwritten by their reads.
    ListEntry e;
    for (std::uint32_t i = 0; i < count; ++i) {
        bool hasData = false;
        bool lengthsEqual = false;
        e.data.clear();
        if (!r.Compressed(e.op, "list op") || !r.Compressed(e.extra1, "list extra1") ||
            !r.Compressed(e.extra2, "list extra2") || !r.String(e.name, kMaxNameChars, "list name") ||
            !r.Bit(hasData, "list data flag"))
            return false;
        std::uint32_t dataLength = 0;
        if (hasData &&
            (!r.Compressed(dataLength, "list data length") || !r.Raw(e.data, dataLength, "list data")))
            return false;
        if (!r.Bit(lengthsEqual, "list length flag"))
            return false;
        e.fileLength = 0;
        // With equal lengths and no data flag, dataLength stays 0, so fileLength becomes 0.
        if (lengthsEqual)
            e.fileLength = dataLength;
        else if (!r.Compressed(e.fileLength, "list file length"))
            return false;
        // A refusal from the callback ends the read with the callback's own message.
        if (const platform::Status taken = entry(e); !taken)
            return r.Fail(taken.Message());
    }
    return true;
}

bool ReadList(Reader& r, std::vector<ListEntry>& files)
{
    // Not reserved from the announced count: a short hostile message could claim a million.
    files.clear();
    return ReadEntries(r, [&files](const ListEntry& e) {
        // Each entry is copied in; this callback never refuses.
        files.push_back(e);
        return platform::Status{};
    });
}

void WriteContext(RakNet::BitStream& bs, const TransferContext& c)
{
    // Written uncompressed, matching the Plain reads in ReadTransferHeader.
    bs.Write(c.op);
    bs.Write(c.extra1);
    bs.Write(c.extra2);
    bs.Write(c.extra3);
}

// Reports whatever the Reader recorded; Decode(TransferFile) is the one decoder that adds its own
// check for leftover bytes.
platform::Status Finish(Reader& r)
{
    // Trailing padding of the last byte is normal; more than that is tolerated like RakNet does.
    return r.Status();
}

} // namespace

ListEntry ListEntry::NameOnly(std::string name)
{
    ListEntry e;
    e.name = std::move(name);
    return e;
}

ListEntry ListEntry::WithHash(std::string name, std::uint32_t hash, std::uint32_t fileLength)
{
    ListEntry e;
    e.name = std::move(name);
    // The hash goes into data as four bytes, most significant first, through HashToWire.
    e.data = HashToWire(hash);
    e.fileLength = fileLength;
    return e;
}

std::optional<std::uint32_t> ListEntry::Hash() const
{
    // Empty unless data is exactly kHashBytes long, so an entry holding no data has no hash.
    return HashFromWire(data);
}

Bytes Encode(const ChangelistRequest& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE));
    // Writes the id, the application name, then the last update date as an uncompressed double;
    // Decode reads them in this order.
    WriteString(bs, m.application, kMaxNameChars);
    bs.Write(m.lastUpdateDate);
    return ToBytes(bs);
}

Bytes Encode(const CreationList& m)
{
    ListWriter list = ListWriter::Creations(static_cast<std::uint32_t>(m.files.size()));
    for (const ListEntry& e : m.files)
        list.Add(e);
    // The writer's count comes from the same vector it is fed, so Finish succeeds and Value() has
    // a result.
    return std::move(list.Finish(m.serverDate, m.echoedDate)).Value();
}

Bytes Encode(const DeletionList& m)
{
    ListWriter list = ListWriter::Deletions(static_cast<std::uint32_t>(m.files.size()));
    for (const ListEntry& e : m.files)
        list.Add(e);
    return std::move(list.Finish()).Value();
}

Bytes Encode(const PatchRequest& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(ID_AUTOPATCHER_GET_PATCH));
    // Set id and date come before the name here, unlike in ChangelistRequest.
    bs.Write(m.setId);
    bs.Write(m.date);
    WriteString(bs, m.application, kMaxNameChars);
    WriteList(bs, m.files);
    return ToBytes(bs);
}

Bytes Encode(const RepositoryError& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR));
    WriteString(bs, m.text, kMaxErrorChars);
    return ToBytes(bs);
}

Bytes Encode(const Finished& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(m.internal ? ID_AUTOPATCHER_FINISHED_INTERNAL
                                                       : ID_AUTOPATCHER_FINISHED));
    // The date is optional; without it the message is the id byte alone.
    if (m.serverDate)
        bs.Write(*m.serverDate);
    return ToBytes(bs);
}

Bytes Encode(const TransferHeader& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(ID_FILE_LIST_TRANSFER_HEADER));
    bs.Write(m.setId);
    // With no files, only the flag bit follows the set id. Decode rejects a set flag that comes
    // with a zero file count.
    bs.Write(m.fileCount > 0);
    if (m.fileCount > 0) {
        bs.WriteCompressed(m.fileCount);
        bs.WriteCompressed(m.totalBytes);
    }
    return ToBytes(bs);
}

Bytes EncodeTransferFileHeader(const TransferFile& m)
{
    return EncodeTransferFileHeader(m, static_cast<std::uint32_t>(m.data.size()));
}

Bytes EncodeTransferFileHeader(const TransferFile& m, std::uint32_t dataBytes)
{
    RakNet::BitStream bs;
    // A chunked transfer uses the reference-push id and carries an offset, a chunk length and a
    // done bit. A whole file carries none of these.
    bs.Write(
        static_cast<RakNet::MessageID>(m.chunked ? ID_FILE_LIST_REFERENCE_PUSH : ID_FILE_LIST_TRANSFER_FILE));
    WriteContext(bs, m.context);
    bs.Write(m.setId);
    WriteString(bs, m.name, kMaxNameChars);
    bs.WriteCompressed(m.setIndex);
    bs.WriteCompressed(m.dataLength);
    if (m.chunked) {
        bs.WriteCompressed(m.chunkOffset);
        // dataBytes is written as this chunk's length, independent of m.data, so a header can be
        // built for a payload that is sent separately.
        bs.WriteCompressed(dataBytes);
        bs.Write(m.done);
    }
    // Aligned so the payload that follows starts on a byte boundary; ReadTransferHeader aligns at
    // the same place.
    bs.AlignWriteToByteBoundary();
    return ToBytes(bs);
}

Bytes Encode(const TransferFile& m)
{
    Bytes out = EncodeTransferFileHeader(m);
    // The payload is appended whole after the aligned header.
    out.insert(out.end(), m.data.begin(), m.data.end());
    return out;
}

Bytes Encode(const ReferencePushAck& m)
{
    RakNet::BitStream bs;
    bs.Write(static_cast<RakNet::MessageID>(ID_FILE_LIST_REFERENCE_PUSH_ACK));
    bs.Write(m.setId);
    return ToBytes(bs);
}

Bytes EncodeCannotDownloadOriginal()
{
    // The whole message is this one id byte.
    return Bytes{static_cast<std::uint8_t>(ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES)};
}

// Kept behind a pointer so ListWriter can be moved. `left` counts the entries still owed against
// the announced count, and `overfull` marks an extra Add.
struct ListWriter::Stream
{
    RakNet::BitStream bs;
    std::uint32_t left = 0;
    bool overfull = false;
};

ListWriter ListWriter::Creations(std::uint32_t count)
{
    return ListWriter(ID_AUTOPATCHER_CREATION_LIST, count);
}

ListWriter ListWriter::Deletions(std::uint32_t count)
{
    return ListWriter(ID_AUTOPATCHER_DELETION_LIST, count);
}

ListWriter::ListWriter(std::uint8_t id, std::uint32_t count) : m_stream(std::make_unique<Stream>())
{
    m_stream->bs.Write(static_cast<RakNet::MessageID>(id));
    // The count is written before any entry, which is why the writer must receive exactly as many
    // entries as it announced.
    m_stream->bs.WriteCompressed(count);
    m_stream->left = count;
}

ListWriter::ListWriter(ListWriter&&) noexcept = default;
ListWriter::~ListWriter() = default;

void ListWriter::Add(const ListEntry& entry)
{
    if (m_stream->left == 0) {
        m_stream->overfull = true; // the count is already written; the list is spoilt
        return;
    }
    --m_stream->left;
    WriteEntry(m_stream->bs, entry);
}

platform::Result<Bytes> ListWriter::Finish()
{
    // For example, a writer made for 3 entries that received only 2 has 1 left and fails. A fourth
    // Add to it sets overfull, and Finish fails as well.
    if (m_stream->left != 0 || m_stream->overfull)
        return platform::Fail("file list does not hold the number of entries it announces");
    return ToBytes(m_stream->bs);
}

platform::Result<Bytes> ListWriter::Finish(double serverDate, double echoedDate)
{
    // The dates follow the entries, the order in which Decode(CreationList) reads them.
    m_stream->bs.Write(serverDate);
    m_stream->bs.Write(echoedDate);
    return Finish();
}

platform::Status Decode(ByteView in, ChangelistRequest& out)
{
    Reader r(in);
    // The chain's value is not used: the first failing read has already recorded its reason, which
    // Finish returns.
    r.Id(ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE, "GET_CHANGELIST_SINCE_DATE") &&
        r.String(out.application, kMaxNameChars, "application name") &&
        r.Double(out.lastUpdateDate, "last update date");
    return Finish(r);
}

platform::Status Decode(ByteView in, CreationList& out)
{
    Reader r(in);
    r.Id(ID_AUTOPATCHER_CREATION_LIST, "CREATION_LIST") && ReadList(r, out.files) &&
        r.Double(out.serverDate, "server date") && r.Double(out.echoedDate, "echoed date");
    return Finish(r);
}

platform::Status Decode(ByteView in, DeletionList& out)
{
    Reader r(in);
    r.Id(ID_AUTOPATCHER_DELETION_LIST, "DELETION_LIST") && ReadList(r, out.files);
    return Finish(r);
}

platform::Status Decode(ByteView in, PatchRequest& out)
{
    Reader r(in);
    r.Id(ID_AUTOPATCHER_GET_PATCH, "GET_PATCH") && r.Plain(out.setId, "set id") &&
        r.Double(out.date, "date") && r.String(out.application, kMaxNameChars, "application name") &&
        ReadList(r, out.files);
    return Finish(r);
}

platform::Status Decode(ByteView in, PatchRequest& out,
                        const std::function<platform::Status(const ListEntry&)>& entry)
{
    Reader r(in);
    // This variant hands each entry to `entry` and leaves out.files empty, so the whole list never
    // has to be held at once.
    out.files.clear();
    r.Id(ID_AUTOPATCHER_GET_PATCH, "GET_PATCH") && r.Plain(out.setId, "set id") &&
        r.Double(out.date, "date") && r.String(out.application, kMaxNameChars, "application name") &&
        ReadEntries(r, entry);
    return Finish(r);
}

platform::Status Decode(ByteView in, RepositoryError& out)
{
    Reader r(in);
    r.Id(ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR, "REPOSITORY_FATAL_ERROR") &&
        r.String(out.text, kMaxErrorChars, "error text");
    return Finish(r);
}

platform::Status Decode(ByteView in, Finished& out)
{
    Reader r(in);
    // Checked before peeking at in[0] to pick which of the two ids to expect; any other id then
    // fails in Id.
    if (in.empty())
        return platform::Fail("empty message, expected FINISHED");
    out.internal = in[0] == ID_AUTOPATCHER_FINISHED_INTERNAL;
    if (!r.Id(out.internal ? ID_AUTOPATCHER_FINISHED_INTERNAL : ID_AUTOPATCHER_FINISHED, "FINISHED"))
        return r.Status();
    // Cleared first so a message without a date keeps none from an earlier decode. An internal
    // FINISHED that ends early fails on the missing date, while a plain one with under 8 bits left
    // simply has no date.
    out.serverDate.reset();
    // RakNet's client reads a date only when at least a byte follows; the internal one always
    // carries one.
    if (out.internal || r.UnreadBits() >= 8) {
        double date = 0;
        if (r.Double(date, "server date"))
            out.serverDate = date;
    }
    return Finish(r);
}

platform::Status Decode(ByteView in, TransferHeader& out)
{
    Reader r(in);
    bool any = false;
    // Reset first so a header whose flag is clear decodes with both counts at 0.
    out.fileCount = 0;
    out.totalBytes = 0;
    if (r.Id(ID_FILE_LIST_TRANSFER_HEADER, "FILE_LIST_TRANSFER_HEADER") && r.Plain(out.setId, "set id") &&
        r.Bit(any, "anything flag") && any) {
        r.Compressed(out.fileCount, "file count") && r.Compressed(out.totalBytes, "total bytes");
        // Only the file count must be non-zero when the flag is set; a total of 0 bytes is
        // accepted.
        if (r.Status() && out.fileCount == 0)
            r.Fail("header announces files but counts none");
    }
    return Finish(r);
}

namespace {

// Everything of a TransferFile before its payload, up to the alignment; checks the chunk against
// the payload it belongs to.
bool ReadTransferHeader(Reader& r, ByteView in, TransferFile& out, std::uint32_t& chunkLength)
{
    if (in.empty())
        return r.Fail("empty message, expected a file transfer");
    // The first byte picks the layout; any id other than these two fails in Id.
    out.chunked = in[0] == ID_FILE_LIST_REFERENCE_PUSH;
    if (!r.Id(out.chunked ? ID_FILE_LIST_REFERENCE_PUSH : ID_FILE_LIST_TRANSFER_FILE,
              "FILE_LIST_TRANSFER_FILE"))
        return false;
    chunkLength = 0;
    r.Plain(out.context.op, "op") && r.Plain(out.context.extra1, "extra1") &&
        r.Plain(out.context.extra2, "extra2") && r.Plain(out.context.extra3, "extra3") &&
        r.Plain(out.setId, "set id") && r.String(out.name, kMaxNameChars, "file name") &&
        r.Compressed(out.setIndex, "set index") && r.Compressed(out.dataLength, "data length");
    if (out.chunked) {
        r.Compressed(out.chunkOffset, "chunk offset") && r.Compressed(chunkLength, "chunk length") &&
            r.Bit(out.done, "done flag");
    } else {
        out.chunkOffset = 0;
        // A whole file is one chunk at offset 0 covering the full payload.
        chunkLength = out.dataLength;
        out.done = true;
    }
    if (!r.Status())
        return false;
    // Summed in 64 bits so a huge offset cannot wrap. For example, with a 100-byte payload, offset
    // 60 plus chunk 50 gives 110 and fails.
    if (static_cast<std::uint64_t>(out.chunkOffset) + chunkLength > out.dataLength)
        return r.Fail("chunk of " + std::to_string(chunkLength) + " bytes at offset " +
                      std::to_string(out.chunkOffset) + " exceeds the payload of " +
                      std::to_string(out.dataLength));
    // A chunk marked done must reach the payload's end. For example, offset 60 plus chunk 30 of a
    // 100-byte payload gives 90 and fails.
    if (out.done && static_cast<std::uint64_t>(out.chunkOffset) + chunkLength != out.dataLength)
        return r.Fail("last chunk does not end the payload");
    r.Align();
    return true;
}

} // namespace

platform::Status Decode(ByteView in, TransferFile& out)
{
    Reader r(in);
    std::uint32_t chunkLength = 0;
    if (!ReadTransferHeader(r, in, out, chunkLength))
        return r.Status();
    r.Raw(out.data, chunkLength, "payload");
    // Unlike other messages, a transfer must end exactly with its payload; any leftover bytes are
    // refused.
    if (r.Status() && r.UnreadBits() != 0)
        r.Fail("payload is followed by " + std::to_string(r.UnreadBits() / 8) + " extra bytes");
    return Finish(r);
}

platform::Result<TransferFileHeader> DecodeTransferFileHeader(ByteView prefix, TransferFile& out)
{
    Reader r(prefix);
    TransferFileHeader header;
    if (!ReadTransferHeader(r, prefix, out, header.dataBytes))
        return r.Status().Failure();
    // Only the header is decoded and the payload is never read, so `prefix` may stop right after
    // the header.
    out.data.clear();
    // After Align the unread bits are whole bytes, so this gives the header's size. For example, a
    // 64-byte prefix with 41 bytes unread gives 23.
    header.headerBytes = prefix.size() - r.UnreadBits() / 8;
    return header;
}

platform::Status Decode(ByteView in, ReferencePushAck& out)
{
    Reader r(in);
    r.Id(ID_FILE_LIST_REFERENCE_PUSH_ACK, "FILE_LIST_REFERENCE_PUSH_ACK") && r.Plain(out.setId, "set id");
    return Finish(r);
}

std::uint32_t HashBytes(ByteView data)
{
    return RakNetHash::Of(data.data(), data.size());
}

Bytes HashToWire(std::uint32_t hash)
{
    // Most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
    return Bytes{static_cast<std::uint8_t>(hash >> 24), static_cast<std::uint8_t>(hash >> 16),
                 static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash)};
}

std::optional<std::uint32_t> HashFromWire(ByteView data)
{
    // Any size other than kHashBytes, empty data included, is not a hash.
    if (data.size() != kHashBytes)
        return std::nullopt;
    return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
           std::uint32_t{data[3]};
}

std::string MessageName(std::uint8_t id)
{
    switch (id) {
    case ID_FILE_LIST_TRANSFER_HEADER:
        return "ID_FILE_LIST_TRANSFER_HEADER";
    case ID_FILE_LIST_TRANSFER_FILE:
        return "ID_FILE_LIST_TRANSFER_FILE";
    case ID_FILE_LIST_REFERENCE_PUSH_ACK:
        return "ID_FILE_LIST_REFERENCE_PUSH_ACK";
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE:
        return "ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE";
    case ID_AUTOPATCHER_CREATION_LIST:
        return "ID_AUTOPATCHER_CREATION_LIST";
    case ID_AUTOPATCHER_DELETION_LIST:
        return "ID_AUTOPATCHER_DELETION_LIST";
    case ID_AUTOPATCHER_GET_PATCH:
        return "ID_AUTOPATCHER_GET_PATCH";
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
        return "ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR";
    case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
        return "ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES";
    case ID_AUTOPATCHER_FINISHED_INTERNAL:
        return "ID_AUTOPATCHER_FINISHED_INTERNAL";
    case ID_AUTOPATCHER_FINISHED:
        return "ID_AUTOPATCHER_FINISHED";
    case ID_AUTOPATCHER_RESTART_APPLICATION:
        return "ID_AUTOPATCHER_RESTART_APPLICATION";
    case ID_FILE_LIST_REFERENCE_PUSH:
        return "ID_FILE_LIST_REFERENCE_PUSH";
    default:
        // Unknown ids are named by number, as "id 200".
        return "id " + std::to_string(id);
    }
}

} // namespace autopatcher

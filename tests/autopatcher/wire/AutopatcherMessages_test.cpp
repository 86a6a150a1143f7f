/*
 * Checks the autopatcher wire codecs against recorded conversations and fixed reference bytes.
 * Each message type has a Decode from a ByteView and an Encode back to Bytes. RoundTripsById and
 * DecodesById dispatch on the first byte, the message ID, to the matching type, so the capture
 * tests can feed them any frame. The capture helpers read a pcap's frames and a text listing of
 * the same conversation, and the tests compare framing, decoded fields, hashes, truncation and
 * length limits. A last test compares the table-driven StringDecoder with RakNet's
 * StringCompressor bit for bit, holding a StringCompressor reference while it runs.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <BitStream.h>
#include <MessageIdentifiers.h>
#include <StringCompressor.h>
#include <gtest/gtest.h>

#include "CaptureReader.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/StringDecoder.h"

using namespace autopatcher;

namespace {

using autopatcher::Bytes;
using autopatcher::ByteView;

// The capture root comes from the build as a macro. Each scenario folder under it holds
// messages.txt and, for most scenarios, capture.pcap.
const std::string kCaptures = AUTOPATCHER_CAPTURES;

// Decoding must succeed, and re-encoding must give back exactly the captured bytes, so any field
// the decoder drops or normalises shows up as a size or content difference. Returning an
// AssertionResult lets callers wrap the call in EXPECT_TRUE and keep the message.
template <typename M>::testing::AssertionResult RoundTrips(const Bytes& wire)
{
    M m;
    const platform::Status st = autopatcher::Decode(ByteView(wire), m);
    if (!st)
        return ::testing::AssertionFailure() << "decode failed: " << st.Message();
    const Bytes again = autopatcher::Encode(m);
    if (again != wire)
        return ::testing::AssertionFailure()
               << "re-encoded " << again.size() << " bytes differ from the " << wire.size() << " captured";
    return ::testing::AssertionSuccess();
}

// Decodes a payload by its ID and re-encodes it; the refusal to send originals
// (ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES) is the ID alone.
::testing::AssertionResult RoundTripsById(const Bytes& wire)
{
    // wire[0] is read below, so an empty frame is failed before that.
    if (wire.empty())
        return ::testing::AssertionFailure() << "empty frame";
    switch (wire[0]) {
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE:
        return RoundTrips<autopatcher::ChangelistRequest>(wire);
    case ID_AUTOPATCHER_CREATION_LIST:
        return RoundTrips<autopatcher::CreationList>(wire);
    case ID_AUTOPATCHER_DELETION_LIST:
        return RoundTrips<autopatcher::DeletionList>(wire);
    case ID_AUTOPATCHER_GET_PATCH:
        return RoundTrips<autopatcher::PatchRequest>(wire);
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR:
        return RoundTrips<autopatcher::RepositoryError>(wire);
    case ID_AUTOPATCHER_FINISHED:
    // Both finished IDs decode into Finished, and the tests below read which one it was from its
    // internal flag.
    case ID_AUTOPATCHER_FINISHED_INTERNAL:
        return RoundTrips<autopatcher::Finished>(wire);
    case ID_FILE_LIST_TRANSFER_HEADER:
        return RoundTrips<autopatcher::TransferHeader>(wire);
    case ID_FILE_LIST_TRANSFER_FILE:
    // A reference push decodes into the same TransferFile type as a whole-file transfer.
    case ID_FILE_LIST_REFERENCE_PUSH:
        return RoundTrips<autopatcher::TransferFile>(wire);
    case ID_FILE_LIST_REFERENCE_PUSH_ACK:
        return RoundTrips<autopatcher::ReferencePushAck>(wire);
    case ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES:
        // This ID has no body type to decode into, so the check is byte equality with the one-byte
        // encoding.
        if (wire != autopatcher::EncodeCannotDownloadOriginal())
            return ::testing::AssertionFailure()
                   << "CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES carries more than its ID";
        return ::testing::AssertionSuccess();
    default:
        // Any other ID is unexpected in a capture; MessageName makes the failure readable.
        return ::testing::AssertionFailure() << "unexpected " << autopatcher::MessageName(wire[0]);
    }
}

// Whether the decoder for this payload's ID accepts it.
bool DecodesById(const Bytes& wire)
{
    // Only acceptance matters here, unlike RoundTripsById; no re-encoding is compared.
    const ByteView v(wire);
    // An empty prefix is switched on as 0, so nothing is read from an empty vector.
    switch (wire.empty() ? 0 : wire[0]) {
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE: {
        autopatcher::ChangelistRequest m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_AUTOPATCHER_CREATION_LIST: {
        autopatcher::CreationList m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_AUTOPATCHER_DELETION_LIST: {
        autopatcher::DeletionList m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_AUTOPATCHER_GET_PATCH: {
        autopatcher::PatchRequest m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR: {
        autopatcher::RepositoryError m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_AUTOPATCHER_FINISHED:
    case ID_AUTOPATCHER_FINISHED_INTERNAL: {
        autopatcher::Finished m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_FILE_LIST_TRANSFER_HEADER: {
        autopatcher::TransferHeader m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_FILE_LIST_TRANSFER_FILE:
    case ID_FILE_LIST_REFERENCE_PUSH: {
        autopatcher::TransferFile m;
        return autopatcher::Decode(v, m).Ok();
    }
    case ID_FILE_LIST_REFERENCE_PUSH_ACK: {
        autopatcher::ReferencePushAck m;
        return autopatcher::Decode(v, m).Ok();
    }
    // The cannot-download-original ID has no decoder and lands here, along with any unknown ID, so
    // its frames count as refused.
    default:
        return false;
    }
}

// hasPcap false means the folder holds only the listing, whose entries may carry whole payloads;
// only those payloads can be checked.
struct Scenario
{
    const char* folder;
    bool hasPcap;
};

const Scenario kScenarios[] = {
    {"02_first_install", true},    {"04_update_v1_to_v2", true},     {"05_nothing_to_update", true},
    {"07_file_in_use", true},      {"08_unknown_application", true}, {"10_rerun_after_restarter", true},
    {"12_update_big_file", false},
};

std::vector<capture::Frame> LoadPcap(const std::string& folder)
{
    std::vector<capture::Frame> frames;
    std::string error;
    // EXPECT rather than ASSERT is used because ASSERT cannot return a value from a non-void
    // function. A failed read returns an empty list, and the caller's checks then fail on it.
    EXPECT_TRUE(capture::ReadPcapFrames(kCaptures + "/" + folder + "/capture.pcap", 60000, frames, error))
        << error;
    return frames;
}

std::vector<capture::ListedFrame> LoadListing(const std::string& folder)
{
    std::vector<capture::ListedFrame> frames;
    std::string error;
    // The listing is read the same way as the pcap, with an empty list on failure.
    EXPECT_TRUE(capture::ReadListing(kCaptures + "/" + folder + "/messages.txt", frames, error)) << error;
    return frames;
}

// Every frame of every recorded conversation: our framing finds the frames the listing names,
// and each payload decodes and re-encodes to the captured bytes.
TEST(AutopatcherMessagesCapture, EveryCapturedFrameRoundTrips)
{
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.folder);
        const std::vector<capture::ListedFrame> listed = LoadListing(sc.folder);
        ASSERT_FALSE(listed.empty());
        // Without a pcap, only listing entries that carry their full payload are checked, and the
        // rest are skipped. checked must end above zero, so a listing of bare headers cannot pass
        // unnoticed.
        if (!sc.hasPcap) {
            int checked = 0;
            for (const capture::ListedFrame& f : listed) {
                if (f.fullPayload.empty())
                    continue;
                SCOPED_TRACE(f.seq);
                // The recorded length must match the stored payload, so a listing entry cut short
                // is caught before decoding.
                ASSERT_EQ(f.fullPayload.size(), f.length);
                EXPECT_TRUE(RoundTripsById(f.fullPayload));
                ++checked;
            }
            EXPECT_GT(checked, 0);
            continue;
        }
        const std::vector<capture::Frame> frames = LoadPcap(sc.folder);
        // Frames are matched in order within each direction, client to server first and then back,
        // so the pcap and the listing need not agree on how the two directions interleave.
        for (bool up : {true, false}) {
            std::vector<const capture::ListedFrame*> want;
            std::vector<const capture::Frame*> got;
            for (const auto& f : listed)
                if (f.toServer == up)
                    want.push_back(&f);
            for (const auto& f : frames)
                if (f.toServer == up)
                    got.push_back(&f);
            // Equal counts per direction show that the framing found exactly as many messages as
            // the listing names.
            ASSERT_EQ(got.size(), want.size()) << (up ? "C->S" : "S->C");
            for (std::size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(want[i]->seq);
                ASSERT_EQ(got[i]->payload.size(), want[i]->length);
                ASSERT_EQ(got[i]->payload[0], want[i]->id);
                // Length and ID are checked for every frame, and the full bytes only where the
                // listing recorded them.
                if (!want[i]->fullPayload.empty()) {
                    EXPECT_EQ(got[i]->payload, want[i]->fullPayload);
                }
                EXPECT_TRUE(RoundTripsById(got[i]->payload));
            }
        }
    }
}

// Returns the nth frame, counting from 0, that has the given ID in the folder's pcap, in capture
// order and in either direction; nth counts down only on matching frames. The pcap is reloaded on
// each call. When no frame matches, the failure is recorded and empty bytes are returned.
Bytes FirstFrame(const std::string& folder, int id, int nth = 0)
{
    for (const capture::Frame& f : LoadPcap(folder))
        if (f.payload[0] == id && nth-- == 0)
            return f.payload;
    ADD_FAILURE() << "no frame " << id << " in " << folder;
    return {};
}

// Decodes one message of each kind from the v1-to-v2 update and compares its fields with the
// recorded values. For bin/game.dat, the patch request carries a different hash than the creation
// list. The patch data starts with those two hashes, four bytes each, the request's first, before
// BSDIFF40 at offset 8.
TEST(AutopatcherMessagesCapture, UpdateConversationDecodesToTheRecordedFields)
{
    const std::string sc = "04_update_v1_to_v2";

    autopatcher::ChangelistRequest req;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE), req));
    // The request's date reappears in the creation list as echoedDate, next to the list's own
    // serverDate.
    EXPECT_EQ(req, (autopatcher::ChangelistRequest{"kmzb", 1797079357.0}));

    autopatcher::DeletionList del;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_AUTOPATCHER_DELETION_LIST), del));
    ASSERT_EQ(del.files.size(), 1u);
    EXPECT_EQ(del.files[0], autopatcher::ListEntry::NameOnly("data/old_to_delete.txt"));

    autopatcher::CreationList cre;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_AUTOPATCHER_CREATION_LIST), cre));
    ASSERT_EQ(cre.files.size(), 2u);
    EXPECT_EQ(cre.files[0].name, "data/added_in_v2.txt");
    EXPECT_EQ(cre.files[0].Hash(), 0x969d3ad7u);
    EXPECT_EQ(cre.files[0].fileLength, 30u);
    EXPECT_EQ(cre.files[0].op, 2);
    EXPECT_EQ(cre.files[0].extra1, 10u);
    EXPECT_EQ(cre.files[1].name, "bin/game.dat");
    EXPECT_EQ(cre.files[1].Hash(), 0xde0de02eu);
    EXPECT_EQ(cre.files[1].fileLength, 3145851u);
    EXPECT_EQ(cre.serverDate, 1797079368.0);
    EXPECT_EQ(cre.echoedDate, 1797079357.0);

    autopatcher::PatchRequest get;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_AUTOPATCHER_GET_PATCH), get));
    EXPECT_EQ(get.setId, 0);
    EXPECT_EQ(get.date, 1797079357.0);
    EXPECT_EQ(get.application, "kmzb");
    ASSERT_EQ(get.files.size(), 2u);
    EXPECT_EQ(get.files[0], autopatcher::ListEntry::NameOnly("data/added_in_v2.txt"));
    EXPECT_EQ(get.files[1], autopatcher::ListEntry::WithHash("bin/game.dat", 0x4a30ad13u, 3145851));

    autopatcher::TransferHeader head;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_FILE_LIST_TRANSFER_HEADER), head));
    // The header is compared as a whole. Its third field, 291, equals 30 + 261, the data sizes of
    // the two pushes checked below.
    EXPECT_EQ(head, (autopatcher::TransferHeader{0, 2, 291}));

    autopatcher::TransferFile added, patch;
    // The nth argument picks the first and the second reference push, which are the added file and
    // the patch.
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_FILE_LIST_REFERENCE_PUSH, 0), added));
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_FILE_LIST_REFERENCE_PUSH, 1), patch));
    EXPECT_TRUE(added.chunked && added.done);
    EXPECT_EQ(added.context, (autopatcher::TransferContext{2, 10, 0, 0}));
    EXPECT_EQ(added.name, "data/added_in_v2.txt");
    EXPECT_EQ(added.setIndex, 0u);
    EXPECT_EQ(added.dataLength, 30u);
    // The added file arrives in one chunk marked done, and its bytes hash to the value the
    // creation list announced for it.
    EXPECT_EQ(autopatcher::HashBytes(added.data), 0x969d3ad7u);
    EXPECT_EQ(patch.context, (autopatcher::TransferContext{1, 11, 0, 0}));
    EXPECT_EQ(patch.setIndex, 1u);
    ASSERT_EQ(patch.data.size(), 261u);
    EXPECT_EQ(autopatcher::HashFromWire(ByteView(patch.data).first(4)), 0x4a30ad13u);
    EXPECT_EQ(autopatcher::HashFromWire(ByteView(patch.data).subspan(4, 4)), 0xde0de02eu);
    EXPECT_EQ(std::memcmp(patch.data.data() + 8, "BSDIFF40", 8), 0);

    autopatcher::Finished fin;
    // The update ends with the internal finished ID, carrying the same serverDate as the creation
    // list.
    ASSERT_TRUE(autopatcher::Decode(FirstFrame(sc, ID_AUTOPATCHER_FINISHED_INTERNAL), fin));
    EXPECT_TRUE(fin.internal);
    EXPECT_EQ(fin.serverDate, 1797079368.0);
}

// The error and finished texts are checked in their own scenarios. Then every whole file of the
// first install is matched, by name, hash and length, against the creation list that came before
// it.
TEST(AutopatcherMessagesCapture, ErrorAndFinishedCarryTheirTexts)
{
    autopatcher::RepositoryError err;
    ASSERT_TRUE(autopatcher::Decode(
        FirstFrame("08_unknown_application", ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR), err));
    EXPECT_EQ(err.text, "ERROR: nosuchapp not found in UpdateApplicationFiles\n");

    autopatcher::Finished fin;
    ASSERT_TRUE(autopatcher::Decode(FirstFrame("05_nothing_to_update", ID_AUTOPATCHER_FINISHED), fin));
    EXPECT_FALSE(fin.internal);
    // A finished message may carry no date, as the bare-ID reference example shows, so presence is
    // asserted before the value is read.
    ASSERT_TRUE(fin.serverDate.has_value());
    EXPECT_GT(*fin.serverDate, 1.7e9);

    // The first install's whole files arrive as ID_FILE_LIST_TRANSFER_FILE and
    // ID_FILE_LIST_REFERENCE_PUSH, each with the hash its list announced.
    const std::vector<capture::Frame> frames = LoadPcap("02_first_install");
    autopatcher::CreationList list;
    int files = 0;
    for (const capture::Frame& f : frames) {
        // The list is decoded when its frame comes by, so each later file is checked against the
        // latest creation list. A file that no entry names leaves announced false.
        if (f.payload[0] == ID_AUTOPATCHER_CREATION_LIST) {
            ASSERT_TRUE(autopatcher::Decode(f.payload, list));
        }
        if (f.payload[0] != ID_FILE_LIST_TRANSFER_FILE && f.payload[0] != ID_FILE_LIST_REFERENCE_PUSH)
            continue;
        autopatcher::TransferFile file;
        ASSERT_TRUE(autopatcher::Decode(f.payload, file));
        // Every file here arrives in one message starting at offset zero, so its data is the whole
        // file and can be hashed and measured whole.
        ASSERT_EQ(file.chunkOffset, 0u);
        bool announced = false;
        for (const autopatcher::ListEntry& e : list.files)
            if (e.name == file.name) {
                announced = true;
                EXPECT_EQ(e.Hash(), autopatcher::HashBytes(file.data)) << file.name;
                EXPECT_EQ(e.fileLength, file.data.size()) << file.name;
            }
        EXPECT_TRUE(announced) << file.name;
        ++files;
    }
    EXPECT_EQ(files, 8);
}

// The examples the protocol reference gives for messages the captures do not hold.
TEST(AutopatcherMessages, EncodesTheReferenceExamples)
{
    struct Case
    {
        const char* name;
        Bytes encoded;
        Bytes expected;
    };
    const Case cases[] = {
        {"changelist TestApp",
         autopatcher::Encode(autopatcher::ChangelistRequest{"TestApp", 0}),
         {0x30, 0x00, 0x00, 0x00, 0x18, 0x54, 0x86, 0xed, 0x51, 0x45, 0x15, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"deletion old.txt",
         autopatcher::Encode(autopatcher::DeletionList{{autopatcher::ListEntry::NameOnly("old.txt")}}),
         {0x32, 0x00, 0x00, 0x00, 0x00, 0xc3, 0xc3, 0xc0, 0x00, 0x00, 0x00, 0x51, 0x12, 0x73, 0xd7, 0x53,
          0xb4, 0x80}},
        {"header 5 files",
         autopatcher::Encode(autopatcher::TransferHeader{0, 5, 300060}),
         {0x22, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x40, 0x00, 0x92, 0x83, 0x80}},
        {"empty header", autopatcher::Encode(autopatcher::TransferHeader{7, 0, 0}), {0x22, 0x00, 0x07, 0x00}},
        {"ack", autopatcher::Encode(autopatcher::ReferencePushAck{0}), {0x24, 0x00, 0x00}},
        {"cannot download original", autopatcher::EncodeCannotDownloadOriginal(), {0x36}},
        {"finished without date", autopatcher::Encode(autopatcher::Finished{false, std::nullopt}), {0x38}},
        {"finished 1797079186",
         autopatcher::Encode(autopatcher::Finished{true, 1797079186.0}),
         {0x37, 0x41, 0xda, 0xc7, 0x50, 0x24, 0x80, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, c.expected);
        EXPECT_TRUE(RoundTripsById(c.encoded));
    }
    // The example ID_FILE_LIST_TRANSFER_FILE header for readme.txt (33 bytes before the payload).
    autopatcher::TransferFile readme;
    // EncodeTransferFileHeader encodes only up to where the data would begin, so the expected
    // bytes stop there. The data is filled with 26 bytes only to match dataLength.
    readme.context = {2, 6, 0, 0};
    readme.name = "readme.txt";
    readme.dataLength = 26;
    readme.data.assign(26, 'x');
    const Bytes header = autopatcher::EncodeTransferFileHeader(readme);
    const Bytes expected = {0x23, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x64, 0x33,
                            0xb4, 0x0f, 0x5d, 0x4e, 0xd5, 0xf8, 0x00, 0x00, 0x00, 0x06, 0x80};
    EXPECT_EQ(header, expected);
}

TEST(AutopatcherMessages, HashMatchesTheReferenceVectors)
{
    // rule builds n bytes, each (7i + 3) mod 256, a pattern that can be regenerated at any length.
    auto rule = [](std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>((7 * i + 3) % 256);
        return b;
    };
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    // HashBytes is compared with fixed vectors: empty input, texts of one to five bytes, high
    // bytes, a run of zeros, and rule data at 65535, 65536 and 65537 bytes and at 131075, which is
    // twice 65536 plus three.
    const struct
    {
        Bytes data;
        std::uint32_t hash;
    } cases[] = {
        {{}, 0x00000000},
        {text("a"), 0x115ea782},
        {text("ab"), 0x516b8b44},
        {text("abc"), 0xd2be198a},
        {text("abcd"), 0xdad8b8db},
        {text("abcde"), 0x51ed072e},
        {{0xff}, 0x00000000},
        {{'a', 'b', 0x80}, 0x81aa4bd5},
        {{'a', 'b', 'c', 'd', 0xfe}, 0x6aef5b6e},
        {Bytes(100, 0), 0x89ef73d7},
        {text("hello world, version two!\n"), 0xa9033cb7},
        {rule(65535), 0x1bf8d74b},
        {rule(65536), 0x04779bb2},
        {rule(65537), 0x5255267c},
        {rule(131075), 0x592a2c14},
    };
    for (const auto& c : cases) {
        // The data size names the failing case.
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(autopatcher::HashBytes(c.data), c.hash);
    }
    // HashToWire writes the most significant byte first, and HashFromWire refuses fewer than four
    // bytes.
    EXPECT_EQ(autopatcher::HashToWire(0x4a30ad13u), (Bytes{0x4a, 0x30, 0xad, 0x13}));
    EXPECT_FALSE(autopatcher::HashFromWire(Bytes{1, 2, 3}).has_value());
}

// A cut-off message is an error, never a partial result: every strict prefix of every captured
// message is refused (an ID_AUTOPATCHER_FINISHED of the ID alone is the one legitimate short
// form).
TEST(AutopatcherMessages, RefusesEveryTruncatedMessage)
{
    for (const char* folder : {"04_update_v1_to_v2", "05_nothing_to_update", "07_file_in_use",
                               "08_unknown_application", "10_rerun_after_restarter"}) {
        for (const capture::Frame& f : LoadPcap(folder)) {
            for (std::size_t n = 0; n < f.payload.size(); ++n) {
                // Each prefix holds n bytes, from 0 up to one less than the payload, so the full
                // message itself is not tried here.
                const Bytes prefix(f.payload.begin(), f.payload.begin() + static_cast<std::ptrdiff_t>(n));
                // Only ID_AUTOPATCHER_FINISHED is let through. The internal finished ID is not in
                // this condition, so its one-byte prefix must be refused.
                const bool shortFinished = n == 1 && f.payload[0] == ID_AUTOPATCHER_FINISHED;
                EXPECT_EQ(DecodesById(prefix), shortFinished)
                    << folder << " " << autopatcher::MessageName(f.payload[0]) << " cut to " << n;
            }
        }
    }
}

// Each case builds a message the encoder will write but the decoder must refuse, because a count
// or a length overreaches what the message holds.
TEST(AutopatcherMessages, RefusesLengthsBeyondTheMessage)
{
    // A list that announces more entries than RakNet accepts.
    autopatcher::CreationList many;
    many.files.assign(autopatcher::kMaxListEntries + 1, autopatcher::ListEntry::NameOnly("a"));
    autopatcher::CreationList out;
    EXPECT_FALSE(autopatcher::Decode(autopatcher::Encode(many), out));
    // At exactly kMaxListEntries the same list is accepted, so the bound is inclusive.
    many.files.resize(autopatcher::kMaxListEntries);
    EXPECT_TRUE(autopatcher::Decode(autopatcher::Encode(many), out));

    // A chunk that claims to reach past the payload it belongs to.
    autopatcher::TransferFile chunk;
    chunk.chunked = true;
    chunk.name = "big.bin";
    chunk.dataLength = 10;
    // Offset 8 plus 4 carried bytes ends at 12, past the 10 bytes announced; the refusal text must
    // say "exceeds".
    chunk.chunkOffset = 8;
    chunk.done = false;
    chunk.data.assign(4, 1);
    autopatcher::TransferFile back;
    const platform::Status st = autopatcher::Decode(autopatcher::Encode(chunk), back);
    ASSERT_FALSE(st.Ok());
    EXPECT_NE(st.Message().find("exceeds"), std::string::npos) << st.Message();

    // An ID_FILE_LIST_TRANSFER_FILE that announces more bytes than it carries.
    autopatcher::TransferFile whole;
    whole.name = "a.txt";
    whole.dataLength = 1000;
    whole.data.assign(10, 2);
    EXPECT_FALSE(autopatcher::Decode(autopatcher::Encode(whole), back));

    // A list entry whose data length runs past the end (the hash field claims 2 GB).
    autopatcher::DeletionList del{{autopatcher::ListEntry::WithHash("x", 1, 4)}};
    Bytes wire = autopatcher::Encode(del);
    autopatcher::DeletionList delOut;
    ASSERT_TRUE(autopatcher::Decode(wire, delOut));
    // The same bytes decoded whole just above, so only the three missing bytes can cause the
    // refusal.
    wire.resize(wire.size() - 3);
    EXPECT_FALSE(autopatcher::Decode(wire, delOut));

    // A message of another kind.
    autopatcher::PatchRequest wrong;
    // Decode checks the ID byte, so an ack's bytes are refused as a patch request.
    EXPECT_FALSE(autopatcher::Decode(autopatcher::Encode(autopatcher::ReferencePushAck{1}), wrong));
}

} // namespace

namespace {

// A patch request read entry by entry hands over what the whole decode collects, in order, and
// an entry refused by the caller ends the decoding with the caller's reason.
TEST(AutopatcherMessages, PatchRequestEntryByEntry)
{
    autopatcher::PatchRequest request{9, 0, "kmzb", {}};
    // Every third entry, from index 0, carries a hash and length, and the rest carry only a name,
    // so both entry forms pass through the callback.
    for (int i = 0; i < 50; ++i)
        request.files.push_back(
            i % 3 ? autopatcher::ListEntry::NameOnly("file" + std::to_string(i))
                  : autopatcher::ListEntry::WithHash("file" + std::to_string(i), 7u * i, i));
    const Bytes wire = autopatcher::Encode(request);
    autopatcher::PatchRequest head;
    std::vector<autopatcher::ListEntry> seen;
    // With a callback, entries go to it rather than into head.files, which stays empty, while head
    // still receives the request's other fields.
    ASSERT_TRUE(autopatcher::Decode(ByteView(wire), head, [&seen](const autopatcher::ListEntry& e) {
        seen.push_back(e);
        return platform::Status{};
    }));
    EXPECT_EQ(head.setId, 9);
    EXPECT_EQ(head.application, "kmzb");
    EXPECT_TRUE(head.files.empty());
    EXPECT_EQ(seen, request.files);

    int calls = 0;
    const platform::Status stopped =
        autopatcher::Decode(ByteView(wire), head, [&calls](const autopatcher::ListEntry&) {
            // The third call fails, so decoding stops with that status and offers no fourth entry.
            return ++calls == 3 ? platform::Status(platform::Fail("no more, thanks")) : platform::Status{};
        });
    ASSERT_FALSE(stopped.Ok());
    EXPECT_EQ(stopped.Message(), "no more, thanks");
    EXPECT_EQ(calls, 3);
}

// A list claiming far more entries than its bytes can hold is refused before anything is read.
TEST(AutopatcherMessages, ListCountBeyondTheBytesIsRefused)
{
    autopatcher::CreationList one;
    one.files.assign(1, autopatcher::ListEntry::NameOnly("a"));
    Bytes list = autopatcher::Encode(one);
    // The count follows the ID as a 0 bit and four bytes; these make it 900,001.
    list[2] = 0x06;
    list[3] = 0xDD;
    list[4] = 0xD0;
    autopatcher::CreationList decoded;
    const platform::Status refused = autopatcher::Decode(ByteView(list), decoded);
    ASSERT_FALSE(refused.Ok());
    // The message names the announced count, which shows the list was refused for its size rather
    // than for running out of bytes partway through.
    EXPECT_NE(refused.Message().find("file list of 900001 entries exceeds the message"), std::string::npos)
        << refused.Message();
}

// ListWriter::Creations is told the entry count in advance, and Finish checks it against the
// entries added. One short or one more fails, and zero announced with none added is accepted. The
// 5 given to Finish comes back as the decoded serverDate.
TEST(AutopatcherMessages, ListWriterHoldsToItsCount)
{
    const struct
    {
        const char* name;
        std::uint32_t announced;
        int added;
        bool ok;
    } cases[] = {{"as announced", 3, 3, true},
                 {"one short", 3, 2, false},
                 {"one more", 3, 4, false},
                 {"empty", 0, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        autopatcher::ListWriter writer = autopatcher::ListWriter::Creations(c.announced);
        for (int i = 0; i < c.added; ++i)
            writer.Add(autopatcher::ListEntry::WithHash("f" + std::to_string(i), 1, 2));
        const auto written = writer.Finish(5, 0);
        ASSERT_EQ(written.Ok(), c.ok);
        if (c.ok) {
            autopatcher::CreationList back;
            // Only written messages are decoded back, to confirm the count and the date.
            ASSERT_TRUE(autopatcher::Decode(ByteView(written.Value()), back));
            EXPECT_EQ(back.files.size(), c.announced);
            EXPECT_EQ(back.serverDate, 5);
        }
    }
}

} // namespace

namespace {

// A receiver that streams payloads elsewhere reads the header from a message's first bytes.
TEST(AutopatcherMessages, TransferHeaderFromTheFirstBytes)
{
    autopatcher::TransferFile push;
    push.chunked = true;
    push.context = autopatcher::TransferContext{2, 6, 0, 0};
    push.setId = 3;
    push.name = "data/level1.dat";
    push.setIndex = 4;
    push.dataLength = 100000;
    // A chunk at offset 65536 of a 100000-byte file carrying 1000 bytes, with done false, so the
    // header describes a middle chunk.
    push.chunkOffset = 65536;
    push.done = false;
    push.data.assign(1000, 0x42);
    const Bytes wire = autopatcher::Encode(push);
    // The header encoder's length is the reference: DecodeTransferFileHeader must report exactly
    // this many header bytes for any prefix at least this long.
    const std::size_t headerBytes = autopatcher::EncodeTransferFileHeader(push).size();
    // The header alone, the header plus 10 data bytes, and the whole message must all give the
    // same header and dataBytes of 1000, so that count comes from the header, not from the bytes
    // present.
    for (const std::size_t prefix : {headerBytes, headerBytes + 10, wire.size()}) {
        SCOPED_TRACE(prefix);
        autopatcher::TransferFile out;
        const auto header = autopatcher::DecodeTransferFileHeader(ByteView(wire).first(prefix), out);
        ASSERT_TRUE(header.Ok()) << header.Message();
        EXPECT_EQ(header.Value().headerBytes, headerBytes);
        EXPECT_EQ(header.Value().dataBytes, 1000u);
        // The header decoder leaves data empty, so push is compared without its data and refilled
        // for the next prefix.
        push.data.clear();
        EXPECT_EQ(out, push);
        push.data.assign(1000, 0x42);
    }
    autopatcher::TransferFile out;
    // A prefix two bytes short of the header is refused.
    EXPECT_FALSE(autopatcher::DecodeTransferFileHeader(ByteView(wire).first(headerBytes - 2), out).Ok());
}

} // namespace

// Our table decoder against RakNet's own, on what an encoder writes and on arbitrary bits a
// hostile peer could send: the same text, the same bits consumed, the same refusals.
TEST(StringDecoder, ReadsWhatRakNetsDecoderReads)
{
    // The compressor's shared instance is used below, so a reference is held until the end.
    // TableReady must hold before any comparison.
    RakNet::StringCompressor::AddReference();
    ASSERT_TRUE(StringDecoder::TableReady());
    // A fixed seed makes every run draw the same rounds.
    std::mt19937 rng(5);
    const auto check = [](const RakNet::BitStream& source, int maxChars, const std::string& what) {
        // Both streams wrap the source's bytes without copying them (the false argument), so each
        // decoder reads identical input from bit 0.
        RakNet::BitStream ours(const_cast<unsigned char*>(source.GetData()), source.GetNumberOfBytesUsed(),
                               false);
        RakNet::BitStream theirs(const_cast<unsigned char*>(source.GetData()), source.GetNumberOfBytesUsed(),
                                 false);
        // The write offset is set to the bits the source used, so a decoder that reads past them
        // meets the end of the stream rather than the padding of the last byte.
        ours.SetWriteOffset(source.GetNumberOfBitsUsed());
        theirs.SetWriteOffset(source.GetNumberOfBitsUsed());
        std::string decoded;
        std::vector<char> buffer(static_cast<std::size_t>(maxChars), 'x');
        const bool ok = StringDecoder::Decode(ours, maxChars, decoded);
        const bool expected =
            RakNet::StringCompressor::Instance()->DecodeString(buffer.data(), maxChars, &theirs);
        EXPECT_EQ(ok, expected) << what;
        // Text and bits consumed are compared only when both decoders accept; on a refusal only
        // their agreement matters.
        if (ok && expected) {
            EXPECT_EQ(decoded, std::string(buffer.data())) << what;
            EXPECT_EQ(ours.GetReadOffset(), theirs.GetReadOffset()) << what;
        }
    };
    // Written by the encoder: names of every length, any byte, cut by a small buffer or not.
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39. Every third round uses any nonzero byte, and the others draw
        // from the 24 characters of the literal.
        std::string text(rng() % 40, '\0');
        for (char& c : text)
            c = static_cast<char>(round % 3 == 0 ? 1 + rng() % 255 : "abcdefghij/._-0123456789"[rng() % 24]);
        RakNet::BitStream bs;
        // The 600-character bound is above any text here, so the whole text is encoded; the random
        // word written after it gives the decoders bits to overrun.
        RakNet::StringCompressor::Instance()->EncodeString(text.c_str(), 600, &bs);
        bs.Write(static_cast<std::uint32_t>(rng())); // what follows the string in a message
        // One round in five decodes into 1 to 8 characters, so longer texts are cut by the buffer.
        check(bs, round % 5 == 0 ? 1 + static_cast<int>(rng() % 8) : 512, "encoded \"" + text + "\"");
    }
    // Any length and any bits: codes cut short, zeros inside, lengths beyond the stream.
    for (int round = 0; round < 2000; ++round) {
        RakNet::BitStream bs;
        // The leading value is usually below 300 and, every seventh round, any 32-bit value. Zero
        // to 39 random bytes follow it.
        bs.WriteCompressed(static_cast<std::uint32_t>(round % 7 == 0 ? rng() : rng() % 300));
        const unsigned bytes = rng() % 40;
        for (unsigned i = 0; i < bytes; ++i)
            bs.Write(static_cast<unsigned char>(rng()));
        // One round in four decodes into 1 to 6 characters.
        check(bs, round % 4 == 0 ? 1 + static_cast<int>(rng() % 6) : 512,
              "random round " + std::to_string(round));
    }
    // Every single character, the zero (which only a peer's bits can carry) and the longest codes.
    for (int c = 1; c < 256; ++c) {
        // Each byte from 1 to 255 is encoded alone with its terminator; 0 cannot be encoded this
        // way, since it ends the text.
        const char text[2] = {static_cast<char>(c), 0};
        RakNet::BitStream bs;
        RakNet::StringCompressor::Instance()->EncodeString(text, 2, &bs);
        check(bs, 512, "character " + std::to_string(c));
    }
    // Releases the reference taken at the start of the test.
    RakNet::StringCompressor::RemoveReference();
}

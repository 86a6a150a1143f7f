#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "ServerFixture.h"
#include "WireClient.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using clienttest::RandomBytes;
using clienttest::WriteFile;

const fs::path kConversations = SERVER_CONVERSATIONS;

std::string Hex(ByteView bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string Fingerprint(ByteView bytes)
{
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    for (std::uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    std::ostringstream out;
    out << bytes.size() << ':' << std::hex << h;
    return out.str();
}

// Every frame of a conversation as one line: direction, then the bytes in hex. Server dates
// (which move with the clock) are zeroed; file payloads are written as length and fingerprint.
class Transcript
{
public:
    explicit Transcript(WireClient& client) : m_client(client) {}

    void Send(const Bytes& frame)
    {
        ASSERT_TRUE(m_client.SendFrame(frame));
        m_lines << "> " << Hex(frame) << '\n';
    }

    // Reads what the server says until `done` holds for the last frame or it falls silent.
    void ReadUntil(const std::function<bool(const Bytes&)>& done, int quietMs = 3000)
    {
        Bytes frame;
        while (m_client.ReadFrame(frame, quietMs)) {
            Note(frame);
            if (done(frame))
                return;
        }
    }

    // Reads one transfer set, acknowledging every push at once, until every file and the
    // FINISHED_INTERNAL have arrived.
    void ReadSet()
    {
        std::uint32_t expected = 0, complete = 0;
        bool header = false, finished = false;
        ReadUntil([&](const Bytes& frame) {
            if (frame[0] == ID_FILE_LIST_TRANSFER_HEADER) {
                TransferHeader h;
                EXPECT_TRUE(Decode(frame, h).Ok());
                header = true;
                expected = h.fileCount;
            } else if (frame[0] == ID_AUTOPATCHER_FINISHED_INTERNAL) {
                finished = true;
            } else if (frame[0] == ID_FILE_LIST_TRANSFER_FILE || frame[0] == ID_FILE_LIST_REFERENCE_PUSH) {
                TransferFile file;
                EXPECT_TRUE(Decode(frame, file).Ok());
                if (file.chunked)
                    Send(Encode(ReferencePushAck{file.setId}));
                complete += file.done;
            } else {
                return true;
            }
            return header && finished && complete == expected;
        });
    }

    std::string Text() const { return m_lines.str(); }

private:
    void Note(const Bytes& frame)
    {
        m_lines << "< ";
        if (frame[0] == ID_FILE_LIST_TRANSFER_FILE || frame[0] == ID_FILE_LIST_REFERENCE_PUSH) {
            TransferFile file;
            if (Decode(frame, file)) {
                m_lines << Hex(EncodeTransferFileHeader(file)) << " data " << Fingerprint(file.data) << '\n';
                return;
            }
        }
        Bytes masked = frame;
        CreationList list;
        if (frame[0] == ID_AUTOPATCHER_CREATION_LIST && Decode(frame, list)) {
            list.serverDate = 0;
            masked = Encode(list);
        } else if ((frame[0] == ID_AUTOPATCHER_FINISHED || frame[0] == ID_AUTOPATCHER_FINISHED_INTERNAL) &&
                   frame.size() == 9) {
            std::fill(masked.begin() + 1, masked.end(), 0);
        }
        m_lines << Hex(masked) << '\n';
    }

    WireClient& m_client;
    std::ostringstream m_lines;
};

// Sizes around a chunk of 4096 bytes: empty, small ones that go out together, exactly one
// chunk, one byte more, several chunks; a name in a subfolder and one that is not ASCII.
void WriteFirstTree(const fs::path& dir)
{
    const struct
    {
        const char* name;
        std::size_t size;
    } files[] = {{"a.txt", 100},        {"b.bin", 4096},
                 {"c.bin", 4097},       {"d.bin", 10000},
                 {"e.txt", 300},        {"empty.bin", 0},
                 {"f.txt", 2000},       {"g.bin", 3000},
                 {"sub/dir/h.txt", 50}, {"\xe5\x90\x8d\xe5\xad\x97.txt", 10}};
    unsigned seed = 1;
    for (const auto& f : files)
        WriteFile(dir / f.name, RandomBytes(f.size, seed++));
}

std::vector<ListEntry> NamesOf(const Bytes& creationList)
{
    CreationList list;
    EXPECT_TRUE(Decode(creationList, list).Ok());
    std::vector<ListEntry> out;
    for (const ListEntry& e : list.files)
        out.push_back(ListEntry::NameOnly(e.name));
    return out;
}

class ServerConversation : public ServerFixture
{
protected:
    // The server with the first tree published (unless a test published its own), chunks of
    // 4096 bytes, and a client connected to it.
    Transcript Begin(bool publishFirstTree = true)
    {
        if (publishFirstTree) {
            WriteFirstTree(m_root / "v1");
            Publish(m_root / "v1");
        }
        StartServer(8, 4096);
        EXPECT_TRUE(m_client.Connect(m_port));
        return Transcript(m_client);
    }

    // Compares with the recorded conversation; AUTOPATCH_RECORD=1 writes it instead.
    void Check(const std::string& name, const std::string& text)
    {
        const fs::path file = kConversations / (name + ".txt");
        if (std::getenv("AUTOPATCH_RECORD")) {
            std::ofstream(file, std::ios::binary) << text;
            return;
        }
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "no recorded conversation " << file;
        const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, recorded) << name;
    }

    WireClient m_client;
};

TEST_F(ServerConversation, FirstInstall)
{
    Transcript t = Begin();
    t.Send(Encode(ChangelistRequest{"kmzb", 0}));
    Bytes list;
    t.ReadUntil([&](const Bytes& f) {
        list = f;
        return f[0] == ID_AUTOPATCHER_CREATION_LIST;
    });
    ASSERT_EQ(list[0], ID_AUTOPATCHER_CREATION_LIST);
    t.Send(Encode(PatchRequest{0, 0, "kmzb", NamesOf(list)}));
    t.ReadSet();
    Check("first-install", t.Text());
}

// Thirty small files: several go out whole in one step, then one as a push.
TEST_F(ServerConversation, ManySmallFiles)
{
    std::vector<ListEntry> wanted;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "small" + std::to_string(100 + i) + ".dat";
        WriteFile(m_root / "v1" / name, RandomBytes(1000 + static_cast<std::size_t>(i) * 37, 50 + i));
        wanted.push_back(ListEntry::NameOnly(name));
    }
    Publish(m_root / "v1");
    Transcript t = Begin(false);
    t.Send(Encode(PatchRequest{3, 0, "kmzb", wanted}));
    t.ReadSet();
    Check("many-small-files", t.Text());
}

// After a second publication: the deleted name comes first, and a patch request that names a
// current copy, a copy no version had, a name never published, and one name twice.
TEST_F(ServerConversation, UpdateWithMixedRequest)
{
    WriteFirstTree(m_root / "v1");
    Publish(m_root / "v1");
    fs::copy(m_root / "v1", m_root / "v2", fs::copy_options::recursive);
    fs::remove(m_root / "v2/e.txt");
    WriteFile(m_root / "v2/d.bin", RandomBytes(9000, 99));
    WriteFile(m_root / "v2/new.txt", "new\n");
    Publish(m_root / "v2");
    Transcript t = Begin(false);
    t.Send(Encode(ChangelistRequest{"kmzb", 0}));
    t.ReadUntil([](const Bytes& f) { return f[0] == ID_AUTOPATCHER_CREATION_LIST; });
    const std::string a = RandomBytes(100, 1);
    const ByteView aBytes(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    t.Send(Encode(
        PatchRequest{7,
                     0,
                     "kmzb",
                     {ListEntry::WithHash("a.txt", HashBytes(aBytes), 100),
                      ListEntry::WithHash("d.bin", 0x01020304u, 10000), ListEntry::NameOnly("nope.txt"),
                      ListEntry::NameOnly("new.txt"), ListEntry::NameOnly("d.bin")}}));
    t.ReadSet();
    Check("update-mixed-request", t.Text());
}

// Refusals and oddities, each answered (or ignored) on a connection that stays usable.
TEST_F(ServerConversation, ErrorsAndOddRequests)
{
    Transcript t = Begin();
    const auto one = [](const Bytes&) { return true; };
    t.Send(Encode(ChangelistRequest{"nosuchapp", 0}));
    t.ReadUntil(one);
    t.Send(Bytes{ID_AUTOPATCHER_GET_PATCH, 0});
    t.ReadUntil(one);
    t.Send(Bytes{ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE});
    t.ReadUntil(one);
    t.Send(Encode(PatchRequest{0, 0, "nosuchapp", {ListEntry::NameOnly("a.txt")}}));
    t.ReadUntil(one);
    t.Send(Encode(ReferencePushAck{3}));
    t.Send(Bytes{200, 1, 2});
    t.Send(Encode(PatchRequest{5, 0, "kmzb", {}}));
    t.ReadUntil([](const Bytes& f) { return f[0] == ID_AUTOPATCHER_FINISHED_INTERNAL; });
    t.Send(Encode(ChangelistRequest{"kmzb", 4e9}));
    t.ReadUntil(one);
    Check("errors-and-odd-requests", t.Text());
}

} // namespace

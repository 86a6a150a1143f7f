/*
 * Each row tightens one server limit, sets an abusive peer against the running server, and then a
 * good client must still fetch the published tree byte for byte. The row's check then sees what
 * the server did to the abuser, and the server's log must show a session ending with the row's
 * outcome word. Abuse keeps the abuser's connections open through the good client's run and
 * carries a resident-size reading from the abuse step into the check. Rows become test names by
 * turning their descriptions into identifiers.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <MessageIdentifiers.h>
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "Loopback.h"
#include "ServerFixture.h"
#include "WireClient.h"

using namespace autopatcher;

namespace {

// AddressSanitizer keeps freed memory in quarantine, so there the resident size counts buffers
// the server has already given back; the budget is still checked by the connections it closes.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kResidentSizeMeansHeld = false;
#else
constexpr bool kResidentSizeMeansHeld = true;
#endif

namespace fs = std::filesystem;
using clienttest::RandomBytes;
using clienttest::WriteFile;

constexpr std::size_t kBigFile = 32u << 20;

// Reads the VmRSS line, whose value is in kB, and turns it into bytes; stoull skips the spaces
// after the six-character prefix and stops at " kB". Returns 0 when the file or the line is
// absent.
std::uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

Bytes AskForBigFile()
{
    // Names only big.bin, so the server starts sending the whole 32 MiB file.
    return Encode(PatchRequest{0, 0, "kmzb", {ListEntry::NameOnly("big.bin")}});
}

// What an abusive peer holds open while the good client is served.
struct Abuse
{
    // Held through unique_ptr so a client stays at one address as the vector grows, keeping the
    // references Open returns valid.
    std::vector<std::unique_ptr<WireClient>> connections;
    std::uint64_t residentBefore = 0;

    WireClient& Open(unsigned short port)
    {
        connections.push_back(std::make_unique<WireClient>());
        EXPECT_TRUE(connections.back()->Connect(port));
        return *connections.back();
    }
    // The timeout is passed to each connection in turn, not shared across them.
    int ClosedByServer(int timeoutMs)
    {
        int closed = 0;
        for (auto& c : connections)
            closed += c->IsClosedByPeer(timeoutMs);
        return closed;
    }
};

struct AbusiveRow
{
    const char* name;
    std::function<void(ServeOptions&)> limit;
    std::function<void(Abuse&, unsigned short port)> abuse;
    // What the server did about it, checked after the good client was served.
    std::function<void(Abuse&)> check;
    const char* end; // how the abuser's session ended in the server's log
};

// Lets gtest print a row by its name in failure output instead of the bytes of its function
// members.
void PrintTo(const AbusiveRow& row, std::ostream* out)
{
    *out << row.name;
}

class AbusivePeers : public ServerFixture, public ::testing::WithParamInterface<AbusiveRow>
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_tree = m_root / "tree";
        WriteFile(m_tree / "big.bin", RandomBytes(kBigFile, 11));
        WriteFile(m_tree / "readme.txt", "read me\n");
        WriteFile(m_tree / "data/level1.dat", RandomBytes(100000, 12));
        Publish(m_tree);
    }

    fs::path m_tree;
};

// Each abusive peer does its worst; meanwhile (or once it is dealt with) a good client fetches
// the whole tree and gets the right bytes.
TEST_P(AbusivePeers, AGoodClientIsStillServed)
{
    const AbusiveRow& row = GetParam();
    ServeOptions options = Options(8, 1u << 20);
    // Starts from the fixture's options and lets the row narrow only the limit it exercises.
    row.limit(options);
    StartWith(options);
    Abuse abuse;
    // The abuse runs before the good client connects, and its connections stay open until the test
    // ends.
    row.abuse(abuse, m_port);

    WireClient good;
    ASSERT_TRUE(good.Connect(m_port));
    const fs::path dir = Install("good");
    const UpdateRun run = RunUpdate(good, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(TreeContents(dir), TreeContents(m_tree));

    row.check(abuse);
    // Waits up to 5000 ms for the log to show a session ending with the row's outcome word.
    EXPECT_TRUE(WaitFor([&] { return SessionsEnded(row.end) > 0; }, 5000))
        << "no session ended " << row.end << "; lines:\n"
        << ::testing::PrintToString(SessionLines());
}

const AbusiveRow kRows[] = {
    {"asks for a large file and reads nothing",
     [](ServeOptions& o) { o.limits.transport.connection.stallTimeout = std::chrono::milliseconds(1000); },
     [](Abuse& a, unsigned short port) { ASSERT_TRUE(a.Open(port).SendFrame(AskForBigFile())); },
     [](Abuse&) {}, "stalled"},
    {"reads but never acknowledges, holding the only session",
     [](ServeOptions& o) {
         o.limits.sessions.maxUsers = 1;
         o.limits.transport.connection.stallTimeout = std::chrono::milliseconds(1000);
     },
     [](Abuse& a, unsigned short port) {
         WireClient& c = a.Open(port);
         ASSERT_TRUE(c.SendFrame(AskForBigFile()));
         Bytes frame;
         // Stops after two reference pushes or a timed-out read and never acknowledges, so the
         // single allowed session stalls.
         for (int pushes = 0; pushes < 2 && c.ReadFrame(frame, 5000);)
             pushes += frame[0] == ID_FILE_LIST_REFERENCE_PUSH;
     },
     [](Abuse&) {}, "stalled"},
    {"leaves in the middle of a transfer", [](ServeOptions& o) { o.limits.sessions.maxUsers = 1; },
     [](Abuse& a, unsigned short port) {
         WireClient& c = a.Open(port);
         ASSERT_TRUE(c.SendFrame(AskForBigFile()));
         Bytes frame;
         ASSERT_TRUE(c.ReadFrame(frame, 5000));
         // Leaves after the first frame, mid-transfer; the good client is only served once the
         // server ends that session.
         c.Close();
     },
     [](Abuse&) {}, "error"},
    {"opens connections past the maximum", [](ServeOptions& o) { o.limits.transport.maxConnections = 3; },
     [](Abuse& a, unsigned short port) {
         for (int i = 0; i < 3; ++i)
             a.Open(port);
         WireClient& extra = a.Open(port);
         // A fourth connection against a maximum of three must be closed by the server within 1000
         // ms.
         EXPECT_TRUE(extra.IsClosedByPeer(1000)) << "a connection past the maximum is left hanging";
         // One leaves; the good client gets its place.
         a.connections.front()->Close();
         // Gives the server time to see the close and free a place before the good client
         // connects.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
     },
     [](Abuse&) {}, "refused"},
    {"holds connections open and says nothing",
     [](ServeOptions& o) { o.limits.transport.connection.idleTimeout = std::chrono::milliseconds(1000); },
     [](Abuse& a, unsigned short port) {
         for (int i = 0; i < 20; ++i)
             a.Open(port);
     },
     [](Abuse& a) { EXPECT_EQ(a.ClosedByServer(3000), 20) << "idle connections stay open"; }, "idle"},
    {"holds many partly sent large requests",
     [](ServeOptions& o) {
         o.limits.requestBudget = 32u << 20;
         o.limits.transport.connection.maxRequestBytes = 8u << 20;
     },
     [](Abuse& a, unsigned short port) {
         a.residentBefore = ResidentBytes();
         // 40 requests announcing 8 MiB each and sending 2 MiB: 80 MiB if all were held.
         Bytes part{0x00, 0x80, 0x00, 0x00, ID_AUTOPATCHER_GET_PATCH};
         part.resize(2u << 20, 0x55);
         for (int i = 0; i < 40; ++i)
             a.Open(port).SendRaw(part);
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
         // The min keeps the difference from wrapping if the resident size shrank.
         const std::uint64_t grown = ResidentBytes() - std::min(ResidentBytes(), a.residentBefore);
         if (kResidentSizeMeansHeld) {
             // 32 MiB of budget plus 16 MiB of slack: 48 MiB, against the 80 MiB that holding
             // every request would take.
             EXPECT_LT(grown, (32u << 20) + (16u << 20)) << "the server holds more than its budget";
         }
     },
     [](Abuse& a) { EXPECT_GT(a.ClosedByServer(100), 0) << "no connection was closed at the budget"; },
     "error"},
};

INSTANTIATE_TEST_SUITE_P(Rows, AbusivePeers, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<AbusiveRow>& row) {
                             std::string name;
                             // Test names must be identifiers, so every non-alphanumeric character
                             // becomes an underscore, for example "opens connections past the
                             // maximum" becomes opens_connections_past_the_maximum.
                             for (const char* p = row.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace

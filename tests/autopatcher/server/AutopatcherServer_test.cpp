#include <MessageIdentifiers.h>
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "Loopback.h"
#include "ServerFixture.h"
#include "WireClient.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using autopatcher::Bytes;
using clienttest::RandomBytes;
using clienttest::WriteFile;

const fs::path kTrees = fs::path(AUTOPATCHER_CAPTURES) / "trees";

TEST_F(ServerFixture, FirstInstallGetsEveryFileWhole)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const fs::path dir = Install("install");
    const UpdateRun run = RunUpdate(client, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.requested.size(), 8u);
    EXPECT_EQ(run.whole.size(), 8u);
    EXPECT_TRUE(run.patched.empty());
    EXPECT_TRUE(run.deleted.empty());
    EXPECT_EQ(TreeContents(dir), TreeContents(kTrees / "kmzb_v1"));
    EXPECT_GT(run.serverDate, 1.6e9);
}

// The launcher always asks with date 0; a dated request gets only what changed after the date.
TEST_F(ServerFixture, UpdateSendsPatchesAddsAndDeletes)
{
    Publish(kTrees / "kmzb_v1");
    const auto v1 = m_repository.LoadApplication("kmzb");
    ASSERT_TRUE(v1.Ok()) << v1.Message();
    Publish(kTrees / "kmzb_v2");
    StartServer();

    struct Case
    {
        const char* name;
        double date;
        std::size_t listed;
    } cases[] = {{"date 0", 0, 8}, {"date of version 1", v1.Value().NewestDate(), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = Install(std::string("install ") + c.name, kTrees / "kmzb_v1");
        WireClient client;
        ASSERT_TRUE(client.Connect(m_port));
        const UpdateRun run = RunUpdate(client, "kmzb", dir, c.date);
        ASSERT_TRUE(run.ok) << run.error;
        ASSERT_GE(run.ids.size(), 2u);
        EXPECT_EQ(run.ids[0], ID_AUTOPATCHER_DELETION_LIST);
        EXPECT_EQ(run.ids[1], ID_AUTOPATCHER_CREATION_LIST);
        EXPECT_EQ(run.deleted, std::vector<std::string>{"data/old_to_delete.txt"});
        EXPECT_EQ(run.patched, std::vector<std::string>{"bin/game.dat"});
        EXPECT_EQ(run.whole, std::vector<std::string>{"data/added_in_v2.txt"});
        EXPECT_EQ(TreeContents(dir), TreeContents(kTrees / "kmzb_v2"));
    }
}

TEST_F(ServerFixture, CurrentInstallHasNothingToFetch)
{
    Publish(kTrees / "kmzb_v1");
    Publish(kTrees / "kmzb_v2");
    StartServer();
    const fs::path dir = Install("install", kTrees / "kmzb_v2");
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    // Date 0: everything listed, the client finds it all current and asks for nothing.
    UpdateRun run = RunUpdate(client, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_FALSE(run.sentPatchRequest);
    // With the date the server gave: a dated FINISHED at once, nothing listed.
    run = RunUpdate(client, "kmzb", dir, run.serverDate);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.ids, std::vector<int>{ID_AUTOPATCHER_FINISHED});
    EXPECT_EQ(TreeContents(dir), TreeContents(kTrees / "kmzb_v2"));
}

// A running server picks up a publication made while it serves.
TEST_F(ServerFixture, PublishingWhileServingIsSeenByTheNextRequest)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    const fs::path dir = Install("install");
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    UpdateRun run = RunUpdate(client, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    Publish(kTrees / "kmzb_v3");
    run = RunUpdate(client, "kmzb", dir, run.serverDate, 1);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.deleted, std::vector<std::string>{"data/old_to_delete.txt"});
    EXPECT_EQ(TreeContents(dir), TreeContents(kTrees / "kmzb_v3"));
}

// Clients that speak the moment they are connected, many at once: RakNet's framing layer would
// drop the bytes of a connection it has not been told of yet, and it learns of one per call.
TEST_F(ServerFixture, ARequestSentOnConnectingIsAnswered)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    constexpr int kClients = 24;
    std::vector<WireClient> clients(kClients);
    for (WireClient& client : clients) {
        ASSERT_TRUE(client.Connect(m_port));
        ASSERT_TRUE(client.SendFrame(autopatcher::Encode(autopatcher::ChangelistRequest{"kmzb", 0})));
    }
    for (int i = 0; i < kClients; ++i) {
        autopatcher::Bytes answer;
        ASSERT_TRUE(clients[i].ReadFrame(answer, 10000)) << "client " << i << " got no answer";
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], ID_AUTOPATCHER_CREATION_LIST) << "client " << i;
    }
}

TEST_F(ServerFixture, ErrorsReachTheClientAndTheConnectionStays)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const fs::path dir = Install("install");

    UpdateRun run = RunUpdate(client, "nosuchapp", dir, 0);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.ids, std::vector<int>{ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR});
    EXPECT_NE(run.serverError.find("nosuchapp"), std::string::npos) << run.serverError;

    // A patch request for an unknown application, a malformed request, a stray acknowledgement.
    Bytes frame;
    ASSERT_TRUE(client.SendFrame(autopatcher::Encode(
        autopatcher::PatchRequest{0, 0, "nosuchapp", {autopatcher::ListEntry::NameOnly("readme.txt")}})));
    ASSERT_TRUE(client.ReadFrame(frame, 5000));
    EXPECT_EQ(frame[0], ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR);
    ASSERT_TRUE(client.SendFrame(Bytes{ID_AUTOPATCHER_GET_PATCH, 0}));
    ASSERT_TRUE(client.ReadFrame(frame, 5000));
    autopatcher::RepositoryError err;
    ASSERT_TRUE(autopatcher::Decode(frame, err));
    EXPECT_NE(err.text.find("bad patch request"), std::string::npos) << err.text;
    ASSERT_TRUE(client.SendFrame(autopatcher::Encode(autopatcher::ReferencePushAck{3})));

    // The same connection still serves a good request.
    run = RunUpdate(client, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(TreeContents(dir), TreeContents(kTrees / "kmzb_v1"));
}

// A request that names nothing still gets a (empty) transfer header and FINISHED_INTERNAL, so a
// client waiting for its set completes.
TEST_F(ServerFixture, EmptyPatchRequestCompletes)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.SendFrame(autopatcher::Encode(autopatcher::PatchRequest{5, 0, "kmzb", {}})));
    Bytes frame;
    ASSERT_TRUE(client.ReadFrame(frame, 5000));
    autopatcher::TransferHeader header;
    ASSERT_TRUE(autopatcher::Decode(frame, header));
    EXPECT_EQ(header, (autopatcher::TransferHeader{5, 0, 0}));
    ASSERT_TRUE(client.ReadFrame(frame, 5000));
    EXPECT_EQ(frame[0], ID_AUTOPATCHER_FINISHED_INTERNAL);
}

TEST_F(ServerFixture, OversizedRequestEndsTheConnection)
{
    Publish(kTrees / "kmzb_v1");
    StartServer();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    // Announces 2 GiB; the server must not wait to buffer it.
    ASSERT_TRUE(client.SendRaw({0x80, 0x00, 0x00, 0x00, ID_AUTOPATCHER_GET_PATCH, 0, 0}));
    EXPECT_TRUE(client.IsClosedByPeer(5000));
}

// Files larger than a chunk go out as a series of pushes, each read at its own offset.
TEST_F(ServerFixture, LargeFilesArriveWholeInManyChunks)
{
    const fs::path v1 = m_root / "v1";
    WriteFile(v1 / "big.bin", RandomBytes(1000000, 7));
    WriteFile(v1 / "small.txt", "small\n");
    WriteFile(v1 / "empty.bin", "");
    Publish(v1);
    StartServer(8, 65536);
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const fs::path dir = Install("install");
    const UpdateRun run = RunUpdate(client, "kmzb", dir, 0);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_GE(std::count(run.ids.begin(), run.ids.end(), ID_FILE_LIST_REFERENCE_PUSH), 16);
    EXPECT_EQ(TreeContents(dir), TreeContents(v1));
}

// The server reads ahead by one chunk: two pushes go out before any acknowledgement, then one
// per acknowledgement, so it never runs more than two chunks ahead of the client.
TEST_F(ServerFixture, TwoChunksAreInFlightAndNoMore)
{
    const fs::path v1 = m_root / "v1";
    WriteFile(v1 / "big.bin", RandomBytes(10 * 65536, 5));
    Publish(v1);
    StartServer(8, 65536);
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const autopatcher::PatchRequest want{0, 0, "kmzb", {autopatcher::ListEntry::NameOnly("big.bin")}};
    ASSERT_TRUE(client.SendFrame(autopatcher::Encode(want)));

    // Acknowledges `acks` times, then counts the pushes that arrive within a short wait.
    Bytes frame;
    const auto pushesAfter = [&](int acks) {
        for (int i = 0; i < acks; ++i)
            EXPECT_TRUE(client.SendFrame(autopatcher::Encode(autopatcher::ReferencePushAck{0})));
        int pushes = 0;
        while (client.ReadFrame(frame, 300))
            pushes += frame[0] == ID_FILE_LIST_REFERENCE_PUSH;
        return pushes;
    };
    EXPECT_EQ(pushesAfter(0), 2);
    EXPECT_EQ(pushesAfter(1), 1);
    EXPECT_EQ(pushesAfter(3), 3);
    EXPECT_EQ(pushesAfter(0), 0);
}

// A stored file shortened on disk after publication: the transfer ends with the connection, the
// session is logged as an error, and no file the client could take for whole arrives.
TEST_F(ServerFixture, StoredFileShortenedAfterPublishingEndsTheTransfer)
{
    const fs::path v1 = m_root / "v1";
    WriteFile(v1 / "big.bin", RandomBytes(300000, 9));
    Publish(v1);
    bool shortened = false;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_repo))
        if (e.is_regular_file() && e.file_size() == 300000) {
            fs::resize_file(e.path(), 100000);
            shortened = true;
        }
    ASSERT_TRUE(shortened) << "no stored content of the published size";
    StartServer(8, 65536);
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const autopatcher::PatchRequest want{0, 0, "kmzb", {autopatcher::ListEntry::NameOnly("big.bin")}};
    ASSERT_TRUE(client.SendFrame(autopatcher::Encode(want)));
    Bytes frame;
    while (client.ReadFrame(frame, 5000)) {
        EXPECT_NE(frame[0], ID_AUTOPATCHER_FINISHED_INTERNAL);
        if (frame[0] == ID_FILE_LIST_REFERENCE_PUSH)
            client.SendFrame(autopatcher::Encode(autopatcher::ReferencePushAck{0}));
    }
    EXPECT_TRUE(client.IsClosedByPeer(0));
    EXPECT_TRUE(WaitFor([&] { return SessionsEnded("error") == 1; }, 5000));
}

// With one session allowed, a second client's patch request waits (nothing is sent to it) until
// the first transfer ends; it is then served in full.
TEST_F(ServerFixture, SecondSessionWaitsForTheFirst)
{
    const fs::path v1 = m_root / "v1";
    WriteFile(v1 / "big.bin", RandomBytes(400000, 3));
    Publish(v1);
    StartServer(1, 65536);

    WireClient first, second;
    ASSERT_TRUE(first.Connect(m_port));
    ASSERT_TRUE(second.Connect(m_port));
    const autopatcher::PatchRequest want{0, 0, "kmzb", {autopatcher::ListEntry::NameOnly("big.bin")}};
    ASSERT_TRUE(first.SendFrame(autopatcher::Encode(want)));
    // The first client holds its session by not acknowledging its first chunk.
    Bytes frame;
    ASSERT_TRUE(first.ReadFrame(frame, 5000));
    EXPECT_EQ(frame[0], ID_FILE_LIST_TRANSFER_HEADER);

    ASSERT_TRUE(second.SendFrame(autopatcher::Encode(want)));
    EXPECT_FALSE(second.ReadFrame(frame, 500))
        << "queued request was answered with " << autopatcher::MessageName(frame[0]);
    // A changelist is still answered while patch sessions are full.
    ASSERT_TRUE(second.SendFrame(autopatcher::Encode(autopatcher::ChangelistRequest{"kmzb", 0})));
    ASSERT_TRUE(second.ReadFrame(frame, 5000));
    EXPECT_EQ(frame[0], ID_AUTOPATCHER_CREATION_LIST);

    // The first client leaves; the queued request is served.
    first.Close();
    std::size_t bytes = 0;
    bool done = false;
    while (!done && second.ReadFrame(frame, 5000)) {
        autopatcher::TransferFile file;
        if (frame[0] != ID_FILE_LIST_REFERENCE_PUSH && frame[0] != ID_FILE_LIST_TRANSFER_FILE)
            continue;
        ASSERT_TRUE(autopatcher::Decode(frame, file));
        bytes += file.data.size();
        done = file.done;
        if (file.chunked) {
            ASSERT_TRUE(second.SendFrame(autopatcher::Encode(autopatcher::ReferencePushAck{0})));
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(bytes, 400000u);
}

} // namespace

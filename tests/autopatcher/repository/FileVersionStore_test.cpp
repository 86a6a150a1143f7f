/*
 * Tests how FileVersionStore answers clients from a Repository: what it offers for a file a client
 * reports, which entries it lists as changed or deleted since a date, the date it hands out, and
 * reads of offered content. The fixture publishes two versions of the application "game" before
 * each test, and the store reads that repository's state at each call. Offer, ChangesSince,
 * ServerDate and Read are checked on their own, together with a later publication, an unknown
 * application and content that was cut short on disk.
 */
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "ScopedInstallDir.h"
#include "autopatcher/repository/FileVersionStore.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/wire/AutopatcherMessages.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using clienttest::RandomBytes;
using clienttest::WriteFile;

// Gives the same 32-bit hash the store compares with a client's copy, so a query can name exactly
// the bytes of a version.
std::uint32_t HashOf(const std::string& s)
{
    return HashBytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Collects what a store lists, and may refuse the list.
class Collector : public ChangeVisitor
{
public:
    explicit Collector(bool accept = true) : m_accept(accept) {}
    // Records the date and counts the store announces before any entry, and returns the flag from
    // the constructor; with false the store must list nothing further.
    bool Begin(double serverDate, std::size_t changedCount, std::size_t deletedCount) override
    {
        date = serverDate;
        announcedChanged = changedCount;
        announcedDeleted = deletedCount;
        ++begins;
        return m_accept;
    }
    void Deleted(const std::string& name) override { deleted.push_back(name); }
    void Changed(const ListedFile& file) override { changed.push_back(file.name); }

    double date = 0;
    std::size_t announcedChanged = 0, announcedDeleted = 0;
    // Counts calls to Begin, so a test can show that a refused list was still announced once and
    // that a failed call never reached the visitor.
    int begins = 0;
    std::vector<std::string> changed, deleted;

private:
    bool m_accept;
};

// Version 1: game.bin (random), readme.txt, old.txt. Version 2: game.bin edited slightly,
// readme.txt the same, old.txt gone, new.txt added.
class FileVersionStoreTest : public ::testing::Test
{
protected:
    // The second game.bin differs from the first by one flipped byte at 5000 plus four added
    // bytes, so a patch between them is tiny next to the 200004-byte file.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.IsValid());
        m_root = m_dir.Path();
        ASSERT_TRUE(m_repo.Open((m_root / "repo").string(), true).Ok());
        m_v1 = RandomBytes(200000, 4);
        m_v2 = m_v1;
        m_v2[5000] ^= 0x55;
        m_v2 += "tail";
        WriteFile(m_root / "v1/game.bin", m_v1);
        WriteFile(m_root / "v1/readme.txt", "read me\n");
        WriteFile(m_root / "v1/old.txt", "old\n");
        Publish("v1");
        WriteFile(m_root / "v2/game.bin", m_v2);
        WriteFile(m_root / "v2/readme.txt", "read me\n");
        WriteFile(m_root / "v2/new.txt", "new\n");
        Publish("v2");
    }
    void Publish(const std::string& dir)
    {
        const auto published = m_repo.Publish("game", (m_root / dir).string());
        ASSERT_TRUE(published.Ok()) << published.Message();
    }

    // Reads an offer's whole content from offset 0 into a buffer of exactly offer.length bytes; a
    // failed read is only recorded, so the caller still gets a string to compare.
    std::string ReadAll(const FileOffer& offer)
    {
        std::string out(offer.length, '\0');
        const platform::Status read =
            m_store.Read(offer.content, 0,
                         std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        EXPECT_TRUE(read.Ok()) << read.Message();
        return out;
    }

    ScopedInstallDir m_dir{"version-store"};
    fs::path m_root;
    Repository m_repo;
    // Declared after m_repo, because it is built from the repository and the members are built in
    // order of declaration.
    FileVersionStore m_store{m_repo};
    std::string m_v1, m_v2;
};

// Each query gives a name, an optional hash and a size; a patch is offered only when both the hash
// and the size match a content of an older version.
TEST_F(FileVersionStoreTest, OffersWhatTheClientsCopyCalls)
{
    const struct
    {
        const char* name;
        FileQuery query;
        FileOffer::Kind kind;
    } cases[] = {
        {"not published", {"nothing.txt", std::nullopt, 0}, FileOffer::Kind::Unknown},
        {"deleted in the newest version", {"old.txt", std::nullopt, 0}, FileOffer::Kind::Unknown},
        {"missing at the client", {"game.bin", std::nullopt, 0}, FileOffer::Kind::Whole},
        {"the newest copy", {"game.bin", HashOf(m_v2), m_v2.size()}, FileOffer::Kind::UpToDate},
        {"an older version", {"game.bin", HashOf(m_v1), m_v1.size()}, FileOffer::Kind::Patch},
        {"an older hash with another size",
         {"game.bin", HashOf(m_v1), m_v1.size() + 1},
         FileOffer::Kind::Whole},
        {"a copy no version had", {"game.bin", 0x12345678u, m_v1.size()}, FileOffer::Kind::Whole},
        {"same hash, other size", {"readme.txt", HashOf("read me\n"), 3}, FileOffer::Kind::Whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto offered = m_store.Offer("game", c.query);
        ASSERT_TRUE(offered.Ok()) << offered.Message();
        const FileOffer& offer = offered.Value();
        EXPECT_EQ(offer.kind, c.kind);
        if (offer.kind == FileOffer::Kind::Whole && c.query.name == "game.bin") {
            EXPECT_EQ(offer.length, m_v2.size());
            EXPECT_TRUE(ReadAll(offer) == m_v2);
        }
        // A patch payload starts with the 4-byte wire form of the newest content's hash and then
        // the bsdiff magic "BSDIFF40", so it must be longer than 12 bytes; with one byte changed
        // it must also stay under a tenth of 200004, about 20000 bytes.
        if (offer.kind == FileOffer::Kind::Patch) {
            const std::string payload = ReadAll(offer);
            ASSERT_GT(payload.size(), 12u);
            EXPECT_LT(payload.size(), m_v2.size() / 10);
            EXPECT_EQ(payload.substr(0, 4),
                      std::string(reinterpret_cast<const char*>(HashToWire(HashOf(m_v2)).data()), 4));
            EXPECT_EQ(payload.substr(4, 8), "BSDIFF40");
        }
    }
}

// The date a client is handed is the clock's second; a publication made in that second, or under
// way while it was handed out, is listed to the client next time.
TEST_F(FileVersionStoreTest, APublicationInTheSecondOfAnAnswerIsListedAfterIt)
{
    WriteFile(m_root / "v3/game.bin", m_v2);
    WriteFile(m_root / "v3/readme.txt", "read me\n");
    WriteFile(m_root / "v3/newer.txt", "newer\n");
    auto handed = m_store.ServerDate("game");
    ASSERT_TRUE(handed.Ok()) << handed.Message();
    // A fresh second past every publication so far, so the handed date is the clock's own.
    while (static_cast<double>(std::time(nullptr)) <= handed.Value())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Then waits for a second boundary, so that the date handed out next and the publication that
    // follows fall in the same second.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    handed = m_store.ServerDate("game");
    ASSERT_TRUE(handed.Ok()) << handed.Message();
    Publish("v3");
    Collector listed;
    ASSERT_TRUE(m_store.ChangesSince("game", handed.Value(), listed).Ok());
    // Version 3 keeps game.bin and readme.txt as they were in version 2, so only newer.txt counts
    // as changed.
    EXPECT_EQ(listed.changed, std::vector<std::string>{"newer.txt"});
}

TEST_F(FileVersionStoreTest, ListsChangesEntryByEntry)
{
    // Date 0 stands for a client holding nothing: every current file is listed as changed, and
    // every name that is now gone is listed as deleted.
    Collector everything;
    ASSERT_TRUE(m_store.ChangesSince("game", 0, everything).Ok());
    EXPECT_EQ(everything.changed, (std::vector<std::string>{"game.bin", "new.txt", "readme.txt"}));
    EXPECT_EQ(everything.deleted, std::vector<std::string>{"old.txt"});
    EXPECT_EQ(everything.announcedChanged, 3u);
    EXPECT_EQ(everything.announcedDeleted, 1u);

    // Holding version 2: nothing to list, and a date no earlier than the newest publication.
    const auto index = m_repo.LoadApplication("game");
    ASSERT_TRUE(index.Ok());
    Collector current;
    ASSERT_TRUE(m_store.ChangesSince("game", index.Value().NewestDate(), current).Ok());
    EXPECT_TRUE(current.changed.empty());
    EXPECT_TRUE(current.deleted.empty());
    EXPECT_GE(current.date, index.Value().NewestDate());

    // The refusing visitor returns false from Begin, so the call still succeeds but no entry
    // reaches it.
    Collector refusing(false);
    ASSERT_TRUE(m_store.ChangesSince("game", 0, refusing).Ok());
    EXPECT_EQ(refusing.begins, 1);
    EXPECT_TRUE(refusing.changed.empty());
    EXPECT_TRUE(refusing.deleted.empty());
}

TEST_F(FileVersionStoreTest, UnknownApplicationFailsWithItsName)
{
    Collector lists;
    const platform::Status listed = m_store.ChangesSince("nosuchgame", 0, lists);
    ASSERT_FALSE(listed.Ok());
    EXPECT_NE(listed.Message().find("nosuchgame"), std::string::npos) << listed.Message();
    // The failure comes before any list starts, so the visitor's Begin is never called.
    EXPECT_EQ(lists.begins, 0);
    EXPECT_FALSE(m_store.Offer("nosuchgame", FileQuery{"game.bin", std::nullopt, 0}).Ok());
    EXPECT_FALSE(m_store.ServerDate("nosuchgame").Ok());
}

// A publication made after the store has read its index is seen by the very next call.
TEST_F(FileVersionStoreTest, SeesAPublicationAtOnce)
{
    Collector before;
    ASSERT_TRUE(m_store.ChangesSince("game", 0, before).Ok());
    // The third version holds only readme.txt, with new text, so the other three names ever
    // published are now listed as deleted.
    WriteFile(m_root / "v3/readme.txt", "read me again\n");
    Publish("v3");
    Collector after;
    ASSERT_TRUE(m_store.ChangesSince("game", 0, after).Ok());
    EXPECT_EQ(after.changed, std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(after.deleted, (std::vector<std::string>{"game.bin", "new.txt", "old.txt"}));
}

// Reads are checked against the offered length: a range that ends exactly at the end passes, and
// one byte past it fails rather than returning fewer bytes.
TEST_F(FileVersionStoreTest, ReadsThatWouldGoShortFail)
{
    const auto offered = m_store.Offer("game", FileQuery{"game.bin", std::nullopt, 0});
    ASSERT_TRUE(offered.Ok());
    const FileOffer& offer = offered.Value();
    std::vector<std::uint8_t> buffer(1000);
    const struct
    {
        const char* name;
        std::uint64_t offset;
        std::size_t count;
        bool ok;
    } cases[] = {
        {"the last bytes", offer.length - 1000, 1000, true},
        {"past the end", offer.length - 999, 1000, false},
        {"far beyond", offer.length * 4, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_store.Read(offer.content, c.offset, std::span<std::uint8_t>(buffer.data(), c.count)).Ok(),
                  c.ok);
    }
    // A stored content damaged after publication (shortened on disk).
    fs::resize_file(offer.content, 100);
    const platform::Status damaged =
        m_store.Read(offer.content, 0, std::span<std::uint8_t>(buffer.data(), buffer.size()));
    ASSERT_FALSE(damaged.Ok());
    EXPECT_NE(damaged.Message().find(offer.content), std::string::npos) << damaged.Message();
}

} // namespace

/*
 * Builds a repository holding one version of an application named "big", with 100,000 small files
 * drawn from only 16 distinct contents. It then runs the server against it three ways: a raw wire
 * client lists and fetches everything in one request; requests at and one past the list-entry
 * limit; and the autopatch client program fetches into an install where some files are missing or
 * damaged. SetUp writes the objects and the index directly. Each test calls Start before
 * connecting, which raises the request-size limit and sets the idle time-out.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ServerFixture.h"
#include "WireClient.h"
#include "autopatcher/repository/AppIndex.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 100000;
constexpr int kContents = 16;

std::string Content(int i)
{
    // Content depends only on i % 16, so any file's expected bytes can be rebuilt from the number
    // in its name.
    return "content of kind " + std::to_string(i % kContents) + "\n";
}

std::string Name(int i)
{
    // A thousand files per directory, for example file 12345 is "d12/f12345.txt".
    return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
}

// Lowercase hex of the SHA-256, two characters per byte, high nibble first; objects are stored
// under this name.
std::string Sha256Hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// An application of 100,000 small files. The repository is written directly (its index and the
// few distinct contents): publishing that many files is another part's business and slow today.
class LargeApplication : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fs::create_directories(fs::path(m_repository.IndexPath("big")).parent_path() / "objects");
        VersionRecord version;
        version.number = 1;
        version.date = 1700000000;
        for (int k = 0; k < kContents; ++k) {
            const std::string content = Content(k);
            // m_objects[k] is the object name for content kind k, looked up below with i %
            // kContents.
            m_objects.push_back(Sha256Hex(content));
            std::ofstream(m_repository.ObjectPath("big", m_objects.back()), std::ios::binary) << content;
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string content = Content(i);
            const ByteView bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
            // Each record gives the file's name, its object, the hash of its bytes and its size.
            version.files.push_back(FileRecord{Name(i), m_objects[static_cast<std::size_t>(i % kContents)],
                                               HashBytes(bytes), content.size()});
        }
        AppIndex index;
        index.Add(std::move(version));
        ASSERT_TRUE(index.Save(m_repository.IndexPath("big")).Ok());
    }

    // Requests for a million names fit.
    void Start(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30))
    {
        ServeOptions options = Options(8, 8u << 20);
        options.limits.transport.connection.maxRequestBytes = 64u << 20;
        options.limits.transport.connection.idleTimeout = idleTimeout;
        StartWith(options);
    }

    std::vector<std::string> m_objects;
};

// Our server lists all 100,000 and sends all 100,000 when asked for them in one request.
TEST_F(LargeApplication, ListedAndSentWhole)
{
    Start();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.SendFrame(Encode(ChangelistRequest{"big", 0})));
    Bytes frame;
    ASSERT_TRUE(client.ReadFrame(frame, 30000));
    CreationList list;
    ASSERT_TRUE(Decode(frame, list).Ok());
    ASSERT_EQ(list.files.size(), static_cast<std::size_t>(kFiles));

    // Every listed name goes into one request, names only.
    PatchRequest request{1, 0, "big", {}};
    for (const ListEntry& e : list.files)
        request.files.push_back(ListEntry::NameOnly(e.name));
    ASSERT_TRUE(client.SendFrame(Encode(request)));
    std::uint32_t expected = 0, complete = 0;
    std::uint64_t bytes = 0;
    bool finished = false;
    // The loop stops once the header's count is known, every file is done and the finish message
    // has come; a read that times out after 30 s also ends it, and the expectations below then
    // fail.
    while ((expected == 0 || complete < expected || !finished) && client.ReadFrame(frame, 30000)) {
        if (frame[0] == ID_FILE_LIST_TRANSFER_HEADER) {
            TransferHeader header;
            ASSERT_TRUE(Decode(frame, header).Ok());
            expected = header.fileCount;
        } else if (frame[0] == ID_AUTOPATCHER_FINISHED_INTERNAL) {
            finished = true;
        } else {
            TransferFile file;
            ASSERT_TRUE(Decode(frame, file).Ok()) << MessageName(frame[0]);
            // The number after "/f" gives the content: "d12/f12345.txt" gives 12345, whose kind is
            // 12345 % 16, which is 9; stoi stops at the ".".
            const std::string content = Content(std::stoi(file.name.substr(file.name.find("/f") + 2)));
            ASSERT_EQ(std::string(file.data.begin(), file.data.end()), content) << file.name;
            bytes += file.data.size();
            // Only a frame marked done counts, so a file sent in chunks counts once.
            complete += file.done;
            if (file.chunked) {
                // Each chunked push is answered with an acknowledgement for set 1.
                ASSERT_TRUE(client.SendFrame(Encode(ReferencePushAck{1})));
            }
        }
    }
    EXPECT_EQ(expected, static_cast<std::uint32_t>(kFiles));
    EXPECT_EQ(complete, static_cast<std::uint32_t>(kFiles));
    EXPECT_TRUE(finished);
}

// A request naming more than a million files is refused with the reason; the connection stays.
TEST_F(LargeApplication, RequestBeyondAMillionNamesIsRefused)
{
    Start();
    WireClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const struct
    {
        const char* name;
        std::size_t entries;
        const char* answer; // the start of the error text, or null for a transfer
    } cases[] = {
        {"a million names, most unknown", kMaxListEntries, nullptr},
        {"one more", kMaxListEntries + 1, "bad patch request: file list of 1000001 entries exceeds 1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PatchRequest request{2, 0, "big", {}};
        request.files.reserve(c.entries);
        for (std::size_t i = 0; i < c.entries; ++i)
            request.files.push_back(ListEntry::NameOnly(Name(static_cast<int>(i % (kFiles * 3)))));
        ASSERT_TRUE(client.SendFrame(Encode(request)));
        Bytes frame;
        ASSERT_TRUE(client.ReadFrame(frame, 60000));
        if (c.answer) {
            RepositoryError error;
            ASSERT_TRUE(Decode(frame, error).Ok()) << MessageName(frame[0]);
            // rfind(prefix, 0) == 0 is a starts-with test.
            EXPECT_EQ(error.text.rfind(c.answer, 0), 0u) << error.text;
            continue;
        }
        TransferHeader header;
        ASSERT_TRUE(Decode(frame, header).Ok()) << MessageName(frame[0]);
        EXPECT_EQ(header.fileCount, static_cast<std::uint32_t>(kFiles)); // each known name once
        // The rest of the transfer would follow on this connection, so the next case starts on a
        // fresh one.
        client.Close();
        ASSERT_TRUE(client.Connect(m_port));
    }
}

// `autopatch fetch` lists all 100,000 files of the application, finds most of them current, and
// fetches the missing and changed ones.
TEST_F(LargeApplication, FetchedByTheClientProgram)
{
    Start(std::chrono::minutes(5)); // the client takes its time over 100,000 files
    const fs::path dir = Install("install");
    int missing = 0, changed = 0;
    for (int i = 0; i < kFiles; ++i) {
        if (i % 1000 == 0)
            fs::create_directories(dir / fs::path(Name(i)).parent_path());
        // i % 50 == 7 leaves out 2000 files, and i % 100 == 3 damages 1000 others; the two never
        // overlap, since i % 100 is then 7 or 57. That makes 3000 files to fetch.
        if (i % 50 == 7) {
            ++missing;
            continue;
        }
        const bool damaged = i % 100 == 3;
        changed += damaged;
        const std::string content = damaged ? "damaged\n" : Content(i);
        const int fd = ::open((dir / Name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    const std::string command = std::string(AUTOPATCH_PROGRAM) + " fetch --app big --host 127.0.0.1 --port " +
                                std::to_string(m_port) + " --stall-timeout 60 '" + dir.string() + "' 2>&1";
    const auto started = std::chrono::steady_clock::now();
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    int received = 0;
    std::string last;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
        last = line;
        // Counts the program's lines that start with "received ", one per fetched file.
        received += last.rfind("received ", 0) == 0;
    }
    const int status = pclose(out);
    std::printf("fetch of %d of %d files took %.1f s\n", missing + changed, kFiles,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(WEXITSTATUS(status), 0) << last;
    EXPECT_EQ(received, missing + changed);
    for (int i = 0; i < kFiles; i += 1) {
        // Every 997th file is also read back, to check that files left alone are intact.
        if (i % 50 != 7 && i % 100 != 3 && i % 997 != 0)
            continue; // the fetched ones, and a sample of the rest
        std::ifstream in(dir / Name(i), std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got, Content(i)) << Name(i);
    }
}

} // namespace

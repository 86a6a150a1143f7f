/*
 * Runs a real client fetch against scripted servers that send malicious file lists, deletions,
 * transfer messages and texts, and checks that each one is refused. The parameterised HostileTest
 * seeds a temporary root with an install directory and an outside victim file, and lets each case
 * add files or a symlink. It then answers the changelist request with the case's deletion and
 * creation lists and hands each decoded patch request to the case's answer callback. After Fetch
 * returns, every case must exit with code 1 and a message starting with the case's prefix, leave
 * both seeded files unchanged, and write nothing stray. Separate tests cover shell-special names,
 * an oversized whole-file frame and control characters in server texts.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <AutopatcherPatchContext.h>
#include <MessageIdentifiers.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ScopedInstallDir.h"
#include "ScriptedServer.h"
#include "TreeServer.h"

using namespace autopatcher;

namespace {

using autopatcher::Bytes;
using namespace clienttest;

// What a hostile server lists, deletes and sends; `root` holds the install directory "install"
// and an "outside" directory the client must never touch. A listed name starting with kRoot
// starts with the root's own absolute path instead.
constexpr std::string_view kRoot = "<root>";

// One parameter row. The rows below give the fields by position, so inserting a field in the
// middle shifts the meaning of every row.
struct HostileCase
{
    // Also becomes the test name suffix through the name generator at the end of the
    // instantiation, so it must be unique and use only letters, digits and underscores.
    const char* name;
    std::vector<std::pair<std::string, std::string>> listed; // name and the content it claims
    // Names sent in a DeletionList before the creation list; when empty, no deletion list is sent
    // at all.
    std::vector<std::string> deleted;
    // Runs on the root before the server starts; null skips it.
    std::function<void(const std::string& root)> prepare;
    // Called once per decoded patch request; when null, the server sends nothing back to a patch
    // request.
    std::function<void(ScriptedServer&, const autopatcher::PatchRequest&)> answer;
    // Required prefix of the client's final message, not the whole message.
    std::string messageStart;
    // Extra assertions run after the common ones; null skips them.
    std::function<void(const std::string& root)> check;
};

// Copies the characters byte for byte through the iterator-range constructor.
Bytes ToBytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Builds a PC_WRITE_FILE message for the request's set that carries the whole content. dataLength
// starts equal to the content size, so cases that need a mismatch overwrite dataLength or the
// chunk fields afterwards.
autopatcher::TransferFile FileMessage(const autopatcher::PatchRequest& request, const std::string& name,
                                      const std::string& content, bool chunked)
{
    autopatcher::TransferFile f;
    f.chunked = chunked;
    f.context.op = PC_WRITE_FILE;
    f.setId = request.setId;
    f.name = name;
    f.dataLength = static_cast<std::uint32_t>(content.size());
    f.data = ToBytes(content);
    return f;
}

// Announces `count` files for the request's set; the third field is always 10 here.
void SendHeader(ScriptedServer& server, const autopatcher::PatchRequest& request, std::uint32_t count)
{
    server.Send(autopatcher::Encode(autopatcher::TransferHeader{request.setId, count, 10}));
}

class HostileTest : public ::testing::TestWithParam<HostileCase>
{
protected:
    // Seeds two files the client must leave alone: one outside the install directory, and one
    // inside it that no case lists.
    void SetUp() override
    {
        ASSERT_TRUE(temp.IsValid());
        root = temp.Path().string();
        install = root + "/install";
        WriteFile(root + "/outside/victim.txt", "keep me\n");
        WriteFile(install + "/keep.txt", "keep me too\n");
    }
    ScopedInstallDir temp{"apclient"};
    std::string root;
    std::string install;
};

TEST_P(HostileTest, NothingOutsideIsTouchedAndTheRunFails)
{
    const HostileCase& c = GetParam();
    // Runs before the server starts, so the state file or symlink already exists when the client
    // looks at its tree.
    if (c.prepare)
        c.prepare(root);
    // Dispatches on the first byte of each client message, its message id; any other id gets no
    // reply.
    ScriptedServer server([&c, this](ScriptedServer& s, const Bytes& m) {
        if (m[0] == ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE) {
            // The deletion list is sent before the creation list, so both reach the client in
            // answer to the one request.
            if (!c.deleted.empty()) {
                autopatcher::DeletionList deletions;
                for (const std::string& name : c.deleted)
                    deletions.files.push_back(autopatcher::ListEntry::NameOnly(name));
                s.Send(autopatcher::Encode(deletions));
            }
            autopatcher::CreationList list;
            // Each entry carries the hash and size of the content it claims. A name beginning with
            // kRoot has that prefix replaced by root, so "<root>/outside/absolute.txt" is sent as
            // root + "/outside/absolute.txt".
            for (const auto& [name, content] : c.listed)
                list.files.push_back(autopatcher::ListEntry::WithHash(
                    name.starts_with(kRoot) ? root + name.substr(kRoot.size()) : name,
                    TreeServer::Hash(content), static_cast<std::uint32_t>(content.size())));
            list.serverDate = 1797079186.0;
            s.Send(autopatcher::Encode(list));
        } else if (m[0] == ID_AUTOPATCHER_GET_PATCH) {
            autopatcher::PatchRequest request;
            // An ASSERT inside the lambda only returns from the handler, but it still marks the
            // test failed.
            ASSERT_TRUE(autopatcher::Decode(autopatcher::ByteView(m), request));
            if (c.answer)
                c.answer(s, request);
        }
    });
    ASSERT_TRUE(server.Start());

    // The client targets the install directory; the rest of the root is what must stay untouched.
    const FetchRun run = Fetch(server.Port(), install);

    EXPECT_EQ(run.result.exitCode, 1);
    // rfind with position 0 can only match at index 0, so this is a starts-with test.
    EXPECT_EQ(run.result.message.rfind(c.messageStart, 0), 0u) << run.result.message;
    EXPECT_EQ(ReadFile(root + "/outside/victim.txt"), "keep me\n");
    EXPECT_EQ(ReadFile(install + "/keep.txt"), "keep me too\n");
    // escape.txt is the target of the dot-dot cases and of file_not_asked_for, one level above the
    // install directory.
    EXPECT_FALSE(Exists(root + "/escape.txt"));
    EXPECT_FALSE(Exists(root + "/outside/evil.txt"));
    // The only allowed entries are the seeded keep.txt and the symlink that LinkOut creates.
    for (const std::string& file : ListFiles(install))
        EXPECT_TRUE(file == "keep.txt" || file == "link") << file << " should not have been written";
    if (c.check)
        c.check(root);
}

// Every listed file claims these ten bytes, so the hash and size in the list match kTen.
const std::string kTen = "0123456789";
// kFailed is the prefix for cases where the client refuses a listed or deleted name. kBad is the
// prefix for cases where a transfer message is rejected.
const std::string kFailed = "1 file(s) could not be brought up to date";
const std::string kBad = "repository error: bad transfer message";

// Makes install/link point at the outside directory, so any name under link/ would resolve outside
// the install directory if it were followed.
void LinkOut(const std::string& root)
{
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/install/link").c_str()), 0);
}

// The launcher's own state beside the game files: no server may read, write or delete it.
void WriteLauncherState(const std::string& root)
{
    WriteFile(root + "/install/.launcher/aria2.conf", "rpc-secret=kept\n");
}

void ExpectLauncherStateKept(const std::string& root)
{
    EXPECT_EQ(ReadFile(root + "/install/.launcher/aria2.conf"), "rpc-secret=kept\n");
}

// The lambda at the end names each instantiated test after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTest,
    ::testing::Values(
        HostileCase{"dot_dot_name", {{"../escape.txt", kTen}}, {}, nullptr, nullptr, kFailed, nullptr},
        HostileCase{"dot_dot_deep", {{"a/../../escape.txt", kTen}}, {}, nullptr, nullptr, kFailed, nullptr},
        HostileCase{"absolute_name",
                    {{std::string(kRoot) + "/outside/absolute.txt", kTen}},
                    {},
                    nullptr,
                    nullptr,
                    kFailed,
                    [](const std::string& root) { EXPECT_FALSE(Exists(root + "/outside/absolute.txt")); }},
        HostileCase{"newline_in_name", {{"a\nb.txt", kTen}}, {}, nullptr, nullptr, kFailed, nullptr},
        HostileCase{"write_into_state_folder",
                    {{".launcher/aria2.conf", kTen}},
                    {},
                    WriteLauncherState,
                    nullptr,
                    kFailed,
                    ExpectLauncherStateKept},
        HostileCase{"deletion_in_state_folder",
                    {},
                    {".launcher/aria2.conf"},
                    WriteLauncherState,
                    nullptr,
                    kFailed,
                    ExpectLauncherStateKept},
        HostileCase{"deletion_outside", {}, {"../outside/victim.txt"}, nullptr, nullptr, kFailed, nullptr},
        HostileCase{"deletion_absolute",
                    {},
                    {"/etc/hostname"},
                    nullptr,
                    nullptr,
                    kFailed,
                    [](const std::string&) { EXPECT_TRUE(Exists("/etc/hostname")); }},
        HostileCase{
            "write_through_symlink", {{"link/evil.txt", kTen}}, {}, LinkOut, nullptr, kFailed, nullptr},
        HostileCase{"delete_through_symlink", {}, {"link/victim.txt"}, LinkOut, nullptr, kFailed, nullptr},
        HostileCase{"file_not_asked_for",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        // Announces one file, then writes a name that was never requested, one
                        // that points above the install directory.
                        SendHeader(s, r, 1);
                        s.Send(autopatcher::Encode(FileMessage(r, "../escape.txt", kTen, false)));
                    },
                    kBad,
                    nullptr},
        HostileCase{"offset_beyond_length",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        // A chunk offset of 1000 lies past the end of a file the list says is 10
                        // bytes long.
                        SendHeader(s, r, 1);
                        auto f = FileMessage(r, "a.txt", kTen, true);
                        f.chunkOffset = 1000;
                        s.Send(autopatcher::Encode(f));
                    },
                    kBad,
                    nullptr},
        HostileCase{"chunk_past_the_end",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        SendHeader(s, r, 1);
                        // The first chunk carries bytes 0 to 5; the second resends the same six
                        // bytes at offset 6.
                        auto f = FileMessage(r, "a.txt", kTen.substr(0, 6), true);
                        f.done = false;
                        s.Send(autopatcher::Encode(f));
                        f.chunkOffset = 6;
                        f.done = true; // 6 more bytes would end at 12 of 10
                        s.Send(autopatcher::Encode(f));
                    },
                    kBad,
                    nullptr},
        HostileCase{"length_longer_than_message",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        SendHeader(s, r, 1);
                        // The encoded header claims 10 data bytes, but only the three bytes '0',
                        // '1', '2' follow it in the message.
                        auto f = FileMessage(r, "a.txt", kTen, false);
                        Bytes message = autopatcher::EncodeTransferFileHeader(f);
                        message.insert(message.end(), {'0', '1', '2'});
                        s.Send(message);
                    },
                    kBad,
                    nullptr},
        HostileCase{"huge_announced_length",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        SendHeader(s, r, 1);
                        auto f = FileMessage(r, "a.txt", kTen, true);
                        // The announced length is far above the 10 bytes the list claims. With
                        // done false, the client would have to keep waiting for the rest.
                        f.dataLength = 0xF0000000u;
                        f.done = false;
                        s.Send(autopatcher::Encode(f));
                    },
                    kBad,
                    nullptr},
        HostileCase{"more_files_than_asked",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) { SendHeader(s, r, 5000); },
                    kBad,
                    nullptr},
        HostileCase{"patch_for_a_missing_file",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        SendHeader(s, r, 1);
                        auto f = FileMessage(r, "a.txt", kTen, false);
                        // Asks for a patch to be applied to a.txt, which the client does not have
                        // locally.
                        f.context.op = PC_HASH_1_WITH_PATCH;
                        s.Send(autopatcher::Encode(f));
                    },
                    kBad,
                    nullptr},
        HostileCase{"frame_of_a_gigabyte",
                    {{"a.txt", kTen}},
                    {},
                    nullptr,
                    [](ScriptedServer& s, const autopatcher::PatchRequest& r) {
                        SendHeader(s, r, 1);
                        Bytes frame{0x40, 0x00, 0x00, 0x00}; // 1 GiB announced
                        const Bytes start =
                            autopatcher::EncodeTransferFileHeader(FileMessage(r, "a.txt", kTen, false));
                        frame.insert(frame.end(), start.begin(), start.end());
                        // The transport notes a partial frame only when a later read adds to it.
                        usleep(100000);
                        // The pauses keep the header and the filler in separate reads. The 300000
                        // filler bytes grow the partial frame without ever completing its
                        // announced length.
                        s.SendRaw(frame);
                        usleep(100000);
                        s.SendRaw(Bytes(300000, 'x'));
                    },
                    kBad,
                    nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// Names that mean something to a shell are still just names.
TEST(HostileNames, ShellCharactersInNamesAreWrittenLiterally)
{
    const ScopedInstallDir temp("apclient");
    ASSERT_TRUE(temp.IsValid());
    const std::string root = temp.Path().string();
    const std::string install = root + "/install";
    TreeServer tree;
    // The names contain a quote, command substitution, backticks, a semicolon, a pipe and an
    // ampersand, plus a non-ASCII directory and file name given as raw bytes.
    const std::vector<std::string> names = {"it's $(touch pwned).txt", "`touch pwned2` \"q\".txt",
                                            "semi;colon|pipe&.txt",
                                            "\xd3\xce\xcf\xb7 dir/\xce\xc4\xbc\xfe.txt"};
    for (const std::string& name : names)
        tree.Add(name, "content of " + name);
    // TreeServer answers every request from the tree built above.
    ScriptedServer server([&tree](ScriptedServer& s, const Bytes& m) { tree.Handle(s, m); });
    ASSERT_TRUE(server.Start());
    const FetchRun run = Fetch(server.Port(), install);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    for (const std::string& name : names)
        EXPECT_EQ(ReadFile(install + "/" + name), "content of " + name);
    // A file named pwned could only appear if a name had been run through a shell; both the
    // install directory and the working directory are checked.
    EXPECT_FALSE(Exists(install + "/pwned"));
    EXPECT_FALSE(Exists("pwned"));
}

// A whole file in one message, announced above 64 MiB for a file the list says is that large, is
// refused at its length: the run ends at once, without waiting for (and holding) its bytes.
TEST(HostileSizes, AWholeFileMessageOver64MiBIsRefusedAtItsLength)
{
    ScopedInstallDir rootDir("hostile");
    ASSERT_TRUE(rootDir.IsValid());
    const std::string root = rootDir.Path().string();
    const std::string install = root + "/install";
    // One byte above 64 MiB: 67108864 + 1 = 67108865.
    const std::uint32_t size = (64u << 20) + 1;
    ScriptedServer server([size](ScriptedServer& s, const Bytes& m) {
        if (m[0] == ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE) {
            autopatcher::CreationList list;
            list.files.push_back(autopatcher::ListEntry::WithHash("huge.bin", 0x12345678u, size));
            list.serverDate = 1797079186.0;
            s.Send(autopatcher::Encode(list));
        } else if (m[0] == ID_AUTOPATCHER_GET_PATCH) {
            autopatcher::PatchRequest request;
            ASSERT_TRUE(autopatcher::Decode(autopatcher::ByteView(m), request));
            SendHeader(s, request, 1);
            autopatcher::TransferFile f = FileMessage(request, "huge.bin", "", false);
            f.dataLength = size;
            const Bytes start = autopatcher::EncodeTransferFileHeader(f);
            // The frame length covers the encoded header plus all 67108865 payload bytes. It is
            // written as four bytes, most significant first, just like the 0x40 00 00 00 prefix
            // used in frame_of_a_gigabyte.
            const std::uint32_t announced = static_cast<std::uint32_t>(start.size()) + size;
            Bytes frame{static_cast<std::uint8_t>(announced >> 24),
                        static_cast<std::uint8_t>(announced >> 16), static_cast<std::uint8_t>(announced >> 8),
                        static_cast<std::uint8_t>(announced)};
            frame.insert(frame.end(), start.begin(), start.end());
            s.SendRaw(frame); // and nothing more: the payload never comes
        }
    });
    ASSERT_TRUE(server.Start());

    // Any wait for the missing payload would show up as a run longer than the five-second bound
    // below.
    const auto begun = std::chrono::steady_clock::now();
    const FetchRun run = Fetch(server.Port(), install);

    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.message.rfind("repository error: bad transfer message: a message of ", 0), 0u)
        << run.result.message;
    EXPECT_NE(run.result.message.find("more than the 64 MiB"), std::string::npos) << run.result.message;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << "waited for the payload";
    // The file is refused before anything is written, so not even a partial huge.bin is left
    // behind.
    EXPECT_TRUE(ListFiles(install).empty());
}

// Texts from the server reach the output lines with their control characters escaped, so that
// a server cannot forge a line such as "finished".
TEST(HostileTexts, ControlCharactersInServerTextsArePrintedEscaped)
{
    // `answer` replies to the changelist request, `message` is the exact final message expected,
    // and `lines` are output lines that must appear.
    struct Row
    {
        const char* name;
        std::function<void(ScriptedServer&)> answer;
        std::string message;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"repository error",
         [](ScriptedServer& s) {
             // The text holds a newline, an escape sequence and a trailing CR LF. The expected
             // message shows the inner newline and ESC printed as \n and \x1b, and the trailing CR
             // LF dropped.
             s.Send(autopatcher::Encode(autopatcher::RepositoryError{"no such game\nfinished\x1b[2J\r\n"}));
         },
         "repository error: no such game\\nfinished\\x1b[2J",
         {}},
        {"refused names",
         [](ScriptedServer& s) {
             autopatcher::CreationList list;
             // Both names hold control characters. The client refuses each one, counts two
             // failures and prints each name escaped in its failure line.
             list.files.push_back(
                 autopatcher::ListEntry::WithHash("a\nfinished", TreeServer::Hash(kTen), 10));
             list.files.push_back(
                 autopatcher::ListEntry::WithHash("b\x1b[31m.txt", TreeServer::Hash(kTen), 10));
             list.serverDate = 1797079186.0;
             s.Send(autopatcher::Encode(list));
         },
         "2 file(s) could not be brought up to date",
         {"write failure a\\nfinished", "write failure b\\x1b[31m.txt"}},
    };
    // Each row gets its own root and server, so the rows share no files and no state.
    for (const Row& row : rows) {
        ScopedInstallDir rootDir("hostile");
        ASSERT_TRUE(rootDir.IsValid());
        const std::string root = rootDir.Path().string();
        ScriptedServer server([&row](ScriptedServer& s, const Bytes& m) {
            if (m[0] == ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE)
                row.answer(s);
        });
        ASSERT_TRUE(server.Start());
        const FetchRun run = Fetch(server.Port(), root + "/install");
        EXPECT_EQ(run.result.message, row.message) << row.name;
        for (const std::string& line : row.lines)
            EXPECT_TRUE(run.Has(line)) << row.name << ": " << line;
        // No output line may still contain a raw newline, carriage return or ESC.
        for (const std::string& line : run.lines)
            EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << row.name << ": " << line;
    }
}

} // namespace

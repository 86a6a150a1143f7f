/*
 * Tests the autopatcher client against an in-process scripted server that answers from a
 * TreeServer's files. Each test lays out an install directory, starts a server, runs Fetch and
 * checks the exit code, the final message, the reported lines and their order, the resulting files
 * and their permission bits. ClientTest gives every test a fresh temporary root, and Serve wires a
 * TreeServer into a started ScriptedServer. DamageTest runs with tamper functions that change file
 * messages as the server sends them. Other tests cover a server lost mid-transfer, large sets of
 * replacements, a running program swapped through the restart command file, and the client API's
 * argument checks and single active run.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <AutopatcherPatchContext.h>
#include <MessageIdentifiers.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "DescriptorZero.h"
#include "FileListTransfer.h"
#include "PacketizedTCP.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "ScriptedServer.h"
#include "TreeServer.h"
#include "autopatcher/client/AutopatcherClient.h"
#include "restarter/RestartInterpreter.h"

using namespace autopatcher;

namespace {

using autopatcher::Bytes;
using namespace clienttest;

class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before its body when the temporary directory could not
        // be made.
        ASSERT_TRUE(temp.IsValid());
        root = temp.Path().string();
        // install is only a path below root here; the tests decide what to put in it.
        install = root + "/install";
    }

    // The handler captures tree by reference, so the tree must outlive the server: every test
    // declares its tree before calling Serve. A failed Start is recorded but the server is still
    // returned.
    std::unique_ptr<ScriptedServer> Serve(TreeServer& tree)
    {
        auto server = std::make_unique<ScriptedServer>(
            [&tree](ScriptedServer& s, const Bytes& m) { tree.Handle(s, m); });
        EXPECT_TRUE(server->Start());
        return server;
    }

    ScopedInstallDir temp{"apclient"};
    std::string root;
    std::string install;
};

TEST_F(ClientTest, FirstInstallWritesEveryFileAfterReportingItReceived)
{
    TreeServer tree;
    // The name holds raw high bytes, so the test checks that non-UTF-8 names reach the disk byte
    // for byte.
    const std::string gbkName = "data/\xd3\xce\xcf\xb7.txt";
    tree.Add("readme.txt", "hello world, version one!\n");
    tree.Add("bin/game.dat", RandomBytes(3 * 1024 * 1024 + 17, 1)); // goes in chunks
    tree.Add("bin/tool", std::string("\x7f"
                                     "ELF",
                                     4) +
                             RandomBytes(300, 2));
    tree.Add("run.sh", "#!/bin/sh\necho hi\n");
    tree.Add("data/levels/deep/er/nested.cfg", "depth=3\n");
    // An empty file must still be created.
    tree.Add("data/levels/empty.bin", "");
    tree.Add("data/my file.txt", "a name with a space\n");
    tree.Add(gbkName, "GBK bytes in the name\n");
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install);

    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_EQ(run.result.message, "finished");
    std::vector<std::string> names;
    for (const auto& [name, file] : tree.files) {
        names.push_back(name);
        // For every file the received notice must come before the written notice.
        EXPECT_TRUE(run.Before("received " + name, "written " + name)) << name;
        EXPECT_TRUE(ReadFile(install + "/" + name) == file.content) << name;
    }
    std::sort(names.begin(), names.end());
    // Comparing the full sorted listing makes any leftover temporary file fail the test.
    EXPECT_EQ(ListFiles(install), names) << "no temporary file may be left behind";
    EXPECT_NE(Mode(install + "/bin/tool") & 0111, 0u) << "a program becomes executable";
    EXPECT_NE(Mode(install + "/run.sh") & 0111, 0u);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Example: with a mask of 022, readme.txt must be 0644 and bin/tool 0755.
    EXPECT_EQ(Mode(install + "/readme.txt"), 0666u & ~mask) << "a new file gets the usual bits";
    EXPECT_EQ(Mode(install + "/bin/tool"), 0777u & ~mask);
    // 0055 checks read and search for group and others on a nested directory.
    EXPECT_EQ(Mode(install + "/data/levels/deep") & 0055, 0055u) << "directories searchable by all";
}

TEST_F(ClientTest, UpdatePatchesChangedFilesAddsNewOnesAndDeletesRemovedOnes)
{
    // The new version differs in 16 bytes at two places and gains a 13-byte tail.
    const std::string oldGame = RandomBytes(1 << 20, 3);
    std::string newGame = oldGame;
    newGame.replace(1000, 16, "sixteen changed!");
    newGame.replace(500000, 16, "sixteen changed!");
    newGame += "appended tail";
    WriteFile(install + "/bin/game.dat", oldGame);
    chmod((install + "/bin/game.dat").c_str(), 0750);
    WriteFile(install + "/readme.txt", "same\n");
    WriteFile(install + "/data/old_to_delete.txt", "bye\n");
    // A file neither offered nor in the deletion list must be left alone.
    WriteFile(install + "/local-only.txt", "not the server's business\n");

    TreeServer tree;
    tree.AddPatched("bin/game.dat", oldGame, newGame);
    tree.Add("readme.txt", "same\n");
    tree.Add("data/added_in_v2.txt", "new in version two\n");
    tree.deleted = {"data/old_to_delete.txt"};
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install);

    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.Before("received patch bin/game.dat", "patched bin/game.dat"));
    EXPECT_TRUE(run.Before("received data/added_in_v2.txt", "written data/added_in_v2.txt"));
    // readme.txt is the same on both sides, so its hash matches and it is not requested.
    EXPECT_FALSE(run.Has("received readme.txt")) << "an unchanged file is not fetched";
    EXPECT_TRUE(ReadFile(install + "/bin/game.dat") == newGame);
    EXPECT_EQ(Mode(install + "/bin/game.dat"), 0750u) << "a replaced file keeps its permission bits";
    EXPECT_FALSE(Exists(install + "/data/old_to_delete.txt"));
    EXPECT_TRUE(Exists(install + "/local-only.txt"));
}

// A patch comes after the new file's hash (PC_HASH_1_WITH_PATCH), or after the hashes of the
// version it starts from and of the new one (PC_HASH_2_WITH_PATCH, the form RakNet's repository
// interface describes): either is applied and reported as a patch.
TEST_F(ClientTest, PatchesOfEitherHashKindAreApplied)
{
    const std::string oldGame = RandomBytes(300000, 6);
    std::string newGame = oldGame;
    newGame.replace(2000, 12, "twelve bytes");
    const struct
    {
        const char* name;
        std::uint8_t kind;
    } rows[] = {
        {"the new file's hash", PC_HASH_1_WITH_PATCH},
        {"the old and the new file's hashes", PC_HASH_2_WITH_PATCH},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row works in its own subdirectory named by the kind's number, so rows share no
        // files.
        const std::string dir = install + "/" + std::to_string(row.kind);
        WriteFile(dir + "/game.dat", oldGame);
        TreeServer tree;
        tree.patchKind = row.kind;
        tree.AddPatched("game.dat", oldGame, newGame);
        auto server = Serve(tree);

        const FetchRun run = Fetch(server->Port(), dir);

        ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
        EXPECT_TRUE(run.Before("received patch game.dat", "patched game.dat"));
        EXPECT_FALSE(run.Has("received game.dat")) << "the patch did, no whole file was needed";
        EXPECT_TRUE(ReadFile(dir + "/game.dat") == newGame);
    }
}

TEST_F(ClientTest, LocallyDamagedFileIsRepaired)
{
    // Same name, different content: the hash differs and the tree has no patch for it, so the
    // whole file is sent.
    WriteFile(install + "/readme.txt", "damaged by the player\n");
    TreeServer tree;
    tree.Add("readme.txt", "the real readme\n");
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install);

    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.Has("written readme.txt"));
    EXPECT_TRUE(ReadFile(install + "/readme.txt") == "the real readme\n");
}

TEST_F(ClientTest, NothingToUpdateFinishesWithoutFileNotices)
{
    WriteFile(install + "/readme.txt", "current\n");
    WriteFile(install + "/data/levels/empty.bin", "");
    TreeServer tree;
    tree.Add("readme.txt", "current\n");
    tree.Add("data/levels/empty.bin", "");
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install);

    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    // No file notices at all, and the server never received a patch request.
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(tree.patchRequests, 0);
}

TEST_F(ClientTest, UnknownApplicationIsARepositoryError)
{
    TreeServer tree;
    tree.Add("readme.txt", "x");
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install, "nosuchapp");

    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.message, "repository error: ERROR: nosuchapp not found in UpdateApplicationFiles");
    // An error run writes nothing into the install directory.
    EXPECT_TRUE(ListFiles(install).empty());
}

TEST_F(ClientTest, UnreachableServerIsAnError)
{
    // The probe is started only to get a free port and then stopped, so the port most likely has
    // no listener.
    ScriptedServer probe([](ScriptedServer&, const Bytes&) {});
    ASSERT_TRUE(probe.Start());
    const unsigned short port = probe.Port();
    probe.Stop();

    const FetchRun run = Fetch(port, install);

    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_NE(run.result.message.find("cannot reach"), std::string::npos) << run.result.message;
}

// Damage on the way: a broken patch is replaced by the whole file; a whole file with the wrong
// content is asked for once more, and if it is wrong again the old file stays.
struct DamageCase
{
    const char* name;
    // Whether the file is served as a patch from the old content instead of whole.
    bool patched;
    // Called on every outgoing file message to damage it.
    std::function<void(autopatcher::TransferFile&)> tamper;
    int exitCode;
    // Expected notices in order, leaving out lines that begin with "not updated".
    std::vector<std::string> lines;
    // Whether the final file must hold the new content or the old one.
    bool newContent;
};

class DamageTest : public ClientTest, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(DamageTest, EndsWithTheRightFileOrTheOldOne)
{
    const DamageCase& c = GetParam();
    const std::string oldContent = RandomBytes(200000, 5);
    std::string newContent = oldContent;
    newContent.replace(100, 10, "0123456789");
    WriteFile(install + "/game.dat", oldContent);
    TreeServer tree;
    if (c.patched)
        tree.AddPatched("game.dat", oldContent, newContent);
    else
        tree.Add("game.dat", newContent);
    tree.tamper = c.tamper;
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install);

    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.message;
    std::vector<std::string> notices;
    for (const std::string& line : run.lines)
        if (line.rfind("not updated", 0) != 0)
            notices.push_back(line);
    EXPECT_EQ(notices, c.lines);
    EXPECT_TRUE(ReadFile(install + "/game.dat") == (c.newContent ? newContent : oldContent));
    // Only game.dat may remain: no patch, temporary or downloaded copy.
    EXPECT_EQ(ListFiles(install), std::vector<std::string>{"game.dat"});
}

void BreakPatch(autopatcher::TransferFile& f)
{
    // Only patch messages longer than 60 bytes are changed, by flipping bits of byte 50.
    if (f.context.op == PC_HASH_1_WITH_PATCH && f.data.size() > 60)
        f.data[50] ^= 0x55; // inside the compressed control block
}

void WrongHashInPatch(autopatcher::TransferFile& f)
{
    // The body starts with the hash of the expected result, so flipping a bit makes the correctly
    // patched file fail its hash check.
    if (f.context.op == PC_HASH_1_WITH_PATCH)
        f.data[0] ^= 1;
}

void AlterWholeFile(autopatcher::TransferFile& f)
{
    // Every whole-file message is altered, including the one sent again, so both attempts fail and
    // the old file stays with exit code 1.
    if (f.context.op == PC_WRITE_FILE)
        f.data[7] ^= 1;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTest,
                         ::testing::Values(DamageCase{"corrupt_patch",
                                                      true,
                                                      BreakPatch,
                                                      0,
                                                      {"received patch game.dat", "patch failure game.dat",
                                                       "received game.dat", "written game.dat"},
                                                      true},
                                           DamageCase{"patch_for_another_version",
                                                      true,
                                                      WrongHashInPatch,
                                                      0,
                                                      {"received patch game.dat", "checksum failure game.dat",
                                                       "received game.dat", "written game.dat"},
                                                      true},
                                           DamageCase{"whole_file_wrong_twice",
                                                      false,
                                                      AlterWholeFile,
                                                      1,
                                                      {"received game.dat", "checksum failure game.dat",
                                                       "received game.dat", "checksum failure game.dat"},
                                                      false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ClientTest, ServerGoneMidTransferDamagesNothingAndASecondRunCompletes)
{
    const std::string oldContent = RandomBytes(3 << 20, 6);
    const std::string newContent = RandomBytes(3 << 20, 7);
    WriteFile(install + "/big.bin", oldContent);
    TreeServer tree;
    tree.Add("big.bin", newContent);
    // The server drops the connection halfway through the 3 MiB file.
    tree.disconnectAfter = (3 << 20) / 2;
    {
        auto server = Serve(tree);
        const FetchRun run = Fetch(server->Port(), install);
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_NE(run.result.message.find("lost"), std::string::npos) << run.result.message;
    }
    // The interrupted run must leave the old file and no partial download.
    EXPECT_TRUE(ReadFile(install + "/big.bin") == oldContent);
    EXPECT_EQ(ListFiles(install), std::vector<std::string>{"big.bin"}) << "the partial download is removed";

    // A fresh tree without a disconnect lets the second run complete against the same directory.
    TreeServer again;
    again.Add("big.bin", newContent);
    auto server = Serve(again);
    const FetchRun run = Fetch(server->Port(), install);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(ReadFile(install + "/big.bin") == newContent);
}

// Replacements are synced in batches before they are renamed into place: every one of a set
// larger than a batch arrives, and one verified before the server went is kept; a new file cut
// short is not.
TEST_F(ClientTest, ReplacementsAreWrittenInBatchesAndKeptWhenTheServerGoesLater)
{
    TreeServer many;
    // 300 files, f1000.txt to f1299.txt, each already present with old content so all are
    // replacements.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + ".txt";
        WriteFile(install + "/" + name, "old " + name);
        many.Add(name, "new content of " + name);
    }
    {
        auto server = Serve(many);
        const FetchRun run = Fetch(server->Port(), install);
        ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
        for (const auto& [name, file] : many.files) {
            EXPECT_TRUE(run.Before("received " + name, "written " + name)) << name;
            EXPECT_EQ(ReadFile(install + "/" + name), file.content) << name;
        }
        EXPECT_EQ(ListFiles(install).size(), many.files.size()) << "no temporary file may be left behind";
    }

    // big.bin is new: written under its own name, and removed again when it is cut short.
    const std::string target = root + "/second";
    WriteFile(target + "/a.txt", "old\n");
    TreeServer partial;
    partial.Add("a.txt", "new\n");
    partial.Add("big.bin", RandomBytes(3 << 20, 9));
    // The connection drops partway through big.bin, after a.txt has been written.
    partial.disconnectAfter = 4 + (3 << 20) / 2;
    auto server = Serve(partial);
    const FetchRun run = Fetch(server->Port(), target);
    EXPECT_EQ(run.result.exitCode, 1);
    // PrintToString shows every reported line when the check fails.
    EXPECT_TRUE(run.Has("written a.txt")) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(ReadFile(target + "/a.txt"), "new\n") << "verified before the server went";
    EXPECT_EQ(ListFiles(target), (std::vector<std::string>{"a.txt"})) << "nothing of the cut file is left";
}

} // namespace

namespace {

// A running program cannot be overwritten: its new version waits beside it, the restart command
// file swaps it, and the restarter carries that out once the program has ended.
TEST_F(ClientTest, FileInUseIsSwappedByTheRestartCommandFile)
{
    const std::string game = install + "/bin/game";
    // A copy of /bin/sleep is started so the program file is in use during the update.
    WriteFile(game, ReadFile("/bin/sleep"));
    chmod(game.c_str(), 0755);
    WriteFile(install + "/readme.txt", "old\n");
    const pid_t running = SpawnChild({game, "30"});
    ASSERT_GE(running, 0);
    // 200 ms gives the child time to start before the update begins.
    usleep(200000);
    const std::string newGame = std::string("\x7f"
                                            "ELF",
                                            4) +
                                RandomBytes(5000, 9);
    TreeServer tree;
    tree.Add("bin/game", newGame);
    tree.Add("readme.txt", "new\n");
    auto server = Serve(tree);

    const FetchRun run = Fetch(server->Port(), install, "kmzb", "/bin/true");
    // The child is killed and reaped before any ASSERT so a failure does not leave it running.
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);

    // Exit code 3 signals that a restart is needed.
    ASSERT_EQ(run.result.exitCode, 3) << run.result.message;
    const std::string restartFile = install + "/autopatcherRestart.txt";
    EXPECT_EQ(run.result.message, "restart needed: " + restartFile);
    EXPECT_TRUE(run.Before("received bin/game", "in use, replaced on restart bin/game"));
    EXPECT_TRUE(run.Has("written readme.txt"));
    // The restart file waits, moves the waiting copy over the program, starts /bin/true and
    // deletes itself.
    EXPECT_EQ(ReadFile(restartFile), "#Sleep 1000\n"
                                     "mv -f '" +
                                         game + ".patched.tmp' '" + game +
                                         "'\n"
                                         "#CreateProcess \"/bin/true\"\n"
                                         "#DeleteThisFile\n");
    EXPECT_EQ(Mode(game + ".patched.tmp"), 0755u) << "the waiting file keeps the program's permissions";

    // The interpreter's output goes to /dev/null.
    FILE* quiet = fopen("/dev/null", "w");
    EXPECT_EQ(RestartInterpreter(quiet).Run({restartFile}), 0);
    fclose(quiet);
    EXPECT_TRUE(ReadFile(game) == newGame);
    EXPECT_EQ(Mode(game), 0755u);
    EXPECT_FALSE(Exists(game + ".patched.tmp"));
    EXPECT_FALSE(Exists(restartFile));
}

} // namespace

namespace {

TEST(AutopatcherClientApi, StartsOneRunAtATimeAndRefusesUnusableArguments)
{
    // The server never answers, so a started run stays in progress.
    ScriptedServer server([](ScriptedServer&, const Bytes&) {}); // never answers
    ASSERT_TRUE(server.Start());
    const ScopedInstallDir temp("apclient");
    ASSERT_TRUE(temp.IsValid());
    const std::string dir = temp.Path().string();
    AutopatcherClient client;
    RakNet::FileListTransfer transfer;
    client.SetFileListTransferPlugin(&transfer);
    RakNet::PacketizedTCP tcp;
    ASSERT_TRUE(tcp.Start(0, 0, 1));
    tcp.AttachPlugin(&client);
    tcp.AttachPlugin(&transfer);
    const RakNet::SystemAddress host = tcp.Connect("127.0.0.1", server.Port(), true);
    ASSERT_NE(host, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    tcp.HasCompletedConnectionAttempt();
    const std::string restart = dir + "/autopatcherRestart.txt";

    // A last argument holding a double quote is refused, and so is an empty application name.
    EXPECT_FALSE(client.PatchApplication("kmzb", dir.c_str(), 0, host, nullptr, restart.c_str(), "a\"b"));
    EXPECT_FALSE(client.PatchApplication("", dir.c_str(), 0, host, nullptr, restart.c_str(), "Swaplet"));
    EXPECT_TRUE(client.PatchApplication("kmzb", dir.c_str(), 0, host, nullptr, restart.c_str(), "Swaplet"));
    EXPECT_TRUE(client.IsPatching());
    // A second run is refused while one is active; Clear ends it so the next call starts again.
    EXPECT_FALSE(client.PatchApplication("kmzb", dir.c_str(), 0, host, nullptr, restart.c_str(), "Swaplet"));
    client.Clear();
    EXPECT_TRUE(client.PatchApplication("kmzb", dir.c_str(), 0, host, nullptr, restart.c_str(), "Swaplet"));

    // The transfer plugin is detached from the client before the connection is stopped.
    client.SetFileListTransferPlugin(nullptr);
    tcp.Stop();
    DescriptorZero::Occupy();
}

} // namespace

/*
 * Runs our client against our server in one process. The fixture opens a fresh repository,
 * publishes folders as versions of "kmzb", and runs AutopatchService on a thread until an atomic
 * flag is set; the listening port comes back through a promise. Tests fetch into an install folder
 * through the client's entry points (Fetch, PatchSession, or the autopatch program in a child
 * process) and compare it file by file with the published folder. The cases cover install, patch
 * update, repair, cache use, staging of a running program, a server stopped mid-transfer, and
 * fetches killed at random moments.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "autopatcher/client/FetchSession.h"
#include "autopatcher/client/HashCache.h"
#include "autopatcher/client/PatchSession.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/server/AutopatchService.h"
#include "autopatcher/wire/StreamHasher.h"
#include "restarter/RestartInterpreter.h"

using namespace autopatcher;

namespace {

using namespace clienttest;

// Our client against our server, both through their real entry points.
class ClientWithServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.IsValid());
        root = temp.Path().string();
        install = root + "/install";
        // The repository at root/repo is opened with true as the second argument before each test,
        // and the server thread later serves from that same path.
        const platform::Status opened = repository.Open(root + "/repo", true);
        ASSERT_TRUE(opened.Ok()) << opened.Message();
    }
    // Stops the server even when an assertion ended the test early, so the thread is joined before
    // the members it uses are destroyed.
    void TearDown() override { StopServer(); }

    void Publish(const std::string& dir)
    {
        const auto published = repository.Publish("kmzb", dir);
        ASSERT_TRUE(published.Ok()) << published.Message();
    }

    // Blocks until the service reports its port through onListening, and returns 0 if Run fails.
    // chunkBytes defaults to 64 << 20 (64 MiB); tests below also pass 256 << 10 (262144).
    unsigned short StartServer(unsigned chunkBytes = 64u << 20)
    {
        stop = false;
        std::promise<unsigned short> listening;
        auto port = listening.get_future();
        server = std::thread([this, chunkBytes, &listening] {
            ServeOptions options;
            options.repository = root + "/repo";
            options.limits.sessions.chunkBytes = chunkBytes;
            options.onListening = [&listening](unsigned short p) { listening.set_value(p); };
            if (!AutopatchService::Run(options, stop))
                listening.set_value(0);
        });
        return port.get();
    }

    // Sets the flag handed to Run and joins the thread. A second call after the join does nothing,
    // because joinable() is then false.
    void StopServer()
    {
        stop = true;
        if (server.joinable())
            server.join();
    }

    // Both the list of names and each file's bytes must match, so a file left over in install
    // fails as surely as a wrong one.
    void ExpectInstallEquals(const std::string& dir)
    {
        EXPECT_EQ(ListFiles(install), ListFiles(dir));
        for (const std::string& name : ListFiles(dir))
            EXPECT_TRUE(ReadFile(install + "/" + name) == ReadFile(dir + "/" + name)) << name;
    }

    ScopedInstallDir temp{"apclient"}; // first: it goes last, after everything that uses it
    std::string root;
    std::string install;
    Repository repository;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST_F(ClientWithServer, InstallUpdateRepairAndNothingToDo)
{
    const std::string v1 = root + "/v1", v2 = root + "/v2";
    // 2 MiB of random bytes. v2 changes only the 10 bytes at offset 4000, so the update travels as
    // a patch, and the "received patch" line must come before the "patched" line.
    const std::string game = RandomBytes(2 << 20, 21);
    std::string game2 = game;
    game2.replace(4000, 10, "ten bytes!");
    WriteFile(v1 + "/bin/game.dat", game);
    WriteFile(v1 + "/data/levels/deep/er/nested.cfg", "depth\n");
    WriteFile(v1 + "/data/levels/empty.bin", "");
    WriteFile(v1 + "/data/my file.txt", "space\n");
    WriteFile(v1 + "/data/\xd3\xce\xcf\xb7.txt", "gbk\n");
    // old.txt exists only in v1 and new.txt only in v2, so the update must delete one file and
    // create the other.
    WriteFile(v1 + "/data/old.txt", "old\n");
    Publish(v1);
    const unsigned short port = StartServer();
    ASSERT_NE(port, 0);

    FetchRun run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectInstallEquals(v1);

    WriteFile(v2 + "/bin/game.dat", game2);
    WriteFile(v2 + "/data/levels/deep/er/nested.cfg", "depth\n");
    WriteFile(v2 + "/data/levels/empty.bin", "");
    WriteFile(v2 + "/data/my file.txt", "space\n");
    WriteFile(v2 + "/data/\xd3\xce\xcf\xb7.txt", "gbk\n");
    WriteFile(v2 + "/data/new.txt", "new\n");
    Publish(v2);
    run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.Before("received patch bin/game.dat", "patched bin/game.dat"));
    ExpectInstallEquals(v2);

    // "damaged\n" is 8 bytes against the original 6, so the size alone gives the file a different
    // stamp and the next run rewrites it.
    WriteFile(install + "/data/my file.txt", "damaged\n");
    run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectInstallEquals(v2);

    // Against an install already equal to v2, the run reports no lines at all.
    run = Fetch(port, install);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.lines.empty());

    run = Fetch(port, install, "nosuchapp");
    EXPECT_EQ(run.result.exitCode, 1);
    // rfind at position 0 can only match at the start, so this checks that the message begins with
    // "repository error: ".
    EXPECT_EQ(run.result.message.rfind("repository error: ", 0), 0u) << run.result.message;
}

TEST_F(ClientWithServer, UnchangedFilesAreNotReadAgainAndVerifyRepairsWhatTheCacheCannotSee)
{
    const std::string v1 = root + "/v1";
    const std::string game = RandomBytes(1 << 20, 31);
    WriteFile(v1 + "/bin/game.dat", game);
    WriteFile(v1 + "/data/a.cfg", "alpha\n");
    WriteFile(v1 + "/data/b.cfg", "beta\n");
    Publish(v1);
    const unsigned short port = StartServer();
    ASSERT_NE(port, 0);
    // All three files' bytes: 1048576 + 6 ("alpha\n") + 5 ("beta\n") = 1048587, the least a run
    // that hashes everything must read.
    const std::uint64_t total = game.size() + 6 + 5;

    FetchRun run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectInstallEquals(v1);
    run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.result.hashedBytes, 0u);

    // Damage the cache cannot see: ctime cannot be set back, so the entry is made to claim the
    // damaged file's stamps with the good content's hash.
    const std::string damaged = install + "/bin/game.dat";
    std::string bad = game;
    // Flips the low bit of byte 1000, so the size stays the same and only the content changes.
    bad[1000] ^= 1;
    WriteFile(damaged, bad);
    // Waits three times HashCache::kRacyNs so the damaged file's stamps are no longer fresh. A
    // fresh entry that was read is read again at save and dropped when it no longer matches, which
    // would undo the forged entry.
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * HashCache::kRacyNs));
    {
        HashCache cache;
        cache.Load(install);
        struct stat st
        {
        };
        ASSERT_EQ(::stat(damaged.c_str(), &st), 0);
        // The entry pairs the damaged file's stamps with the good content's hash.
        cache.Store("bin/game.dat", HashCache::Stamp::Of(st),
                    StreamHasher::Hash(reinterpret_cast<const std::uint8_t*>(game.data()), game.size()));
        ASSERT_TRUE(cache.Save().Ok());
    }
    run = Fetch(port, install);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_EQ(run.result.hashedBytes, 0u);
    EXPECT_EQ(ReadFile(damaged), bad) << "the cache vouched for the file, so a plain run leaves it";

    // The run with true as its last argument must read at least every byte of every file despite
    // the cache, and it repairs the file by writing or patching it.
    run = Fetch(port, install, "kmzb", "Swaplet", true);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_GE(run.result.hashedBytes, total);
    EXPECT_TRUE(run.Has("written bin/game.dat") || run.Has("patched bin/game.dat"));
    ExpectInstallEquals(v1);

    // After the repair the saved cache covers the new stamps, so the next run reads nothing.
    run = Fetch(port, install);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.result.hashedBytes, 0u);
}

TEST_F(ClientWithServer, RunningProgramIsReplacedByTheRestarter)
{
    const std::string v1 = root + "/v1", v2 = root + "/v2";
    // A copy of /bin/sleep made executable, so the installed file can be started and kept busy.
    WriteFile(v1 + "/bin/game", ReadFile("/bin/sleep"));
    chmod((v1 + "/bin/game").c_str(), 0755);
    Publish(v1);
    const unsigned short port = StartServer();
    ASSERT_EQ(Fetch(port, install).result.exitCode, 0);
    const std::string game = install + "/bin/game";
    // Runs the installed copy for 30 seconds, and the 200 ms pause lets it start before the
    // update.
    const pid_t running = SpawnChild({game, "30"});
    ASSERT_GE(running, 0);
    usleep(200000);
    WriteFile(v2 + "/bin/game", ReadFile("/bin/sleep") + "appended");
    Publish(v2);

    // Exit code 3 means the busy file was staged beside the target and the command file was
    // written, naming /bin/true as the program to start.
    const FetchRun run = Fetch(port, install, "kmzb", "/bin/true");
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);

    ASSERT_EQ(run.result.exitCode, 3) << run.result.message;
    FILE* quiet = fopen("/dev/null", "w");
    // The interpreter carries out the command file with its output sent to /dev/null, doing the
    // move the client could not make while the program ran.
    EXPECT_EQ(RestartInterpreter(quiet).Run({install + "/autopatcherRestart.txt"}), 0);
    fclose(quiet);
    ExpectInstallEquals(v2);
    // 0100 is the owner-execute bit, which must survive the swap.
    EXPECT_NE(Mode(game) & 0100, 0u);
}

TEST_F(ClientWithServer, ServerStoppedMidTransferLeavesOldFilesAndARetryCompletes)
{
    const std::string v1 = root + "/v1", v2 = root + "/v2";
    WriteFile(v1 + "/big.bin", RandomBytes(64 << 10, 22));
    Publish(v1);
    // 256 KiB chunks for the whole test, until the server is started again.
    unsigned short port = StartServer(256 << 10);
    ASSERT_EQ(Fetch(port, install).result.exitCode, 0);
    // A new name: making a patch between unrelated random files would only slow the test down.
    WriteFile(v2 + "/big.bin", ReadFile(v1 + "/big.bin"));
    // 40 MiB of new data, so the transfer lasts long enough for the stop to land in the middle of
    // it.
    WriteFile(v2 + "/new.bin", RandomBytes(40 << 20, 23));
    Publish(v2);

    // The server stops once part of the new file has arrived, while the client waits for it: a
    // client that reads as fast as the server sends could otherwise finish first.
    class StopOnFirstBytes : public PatchSession::Events
    {
    public:
        explicit StopOnFirstBytes(std::function<void()> stopServer) : m_stopServer(std::move(stopServer)) {}
        void OnFileProgress(const FileProgress& progress) override
        {
            // Stops the server once, on the first progress report for new.bin, so the client is
            // left waiting for the rest of that file.
            if (progress.file.name == "new.bin" && !stopped) {
                stopped = true;
                m_stopServer();
            }
        }
        bool stopped = false;

    private:
        std::function<void()> m_stopServer;
    } events([this] { StopServer(); });
    PatchSession::Options options;
    options.application = "kmzb";
    options.host = "127.0.0.1";
    options.port = port;
    options.directory = install;
    options.restartFile = install + "/" + RestartScript::kCommandFileName;
    options.restartProgram = "Swaplet";
    options.timeouts.stall = std::chrono::seconds(10);
    // PatchSession is run directly because this test needs its events hook.
    const PatchSession::Outcome outcome = PatchSession().Run(options, events);
    EXPECT_TRUE(events.stopped);
    EXPECT_EQ(outcome.end, PatchSession::End::ConnectionLost) << outcome.detail;
    StopServer();
    // No part of v2 may have reached install: new.bin, whole or partial, must be absent.
    ExpectInstallEquals(v1);

    // The restarted server listens on a new port, and the retry must end with exactly v2.
    port = StartServer();
    const FetchRun run = Fetch(port, install);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.message;
    ExpectInstallEquals(v2);
}

// `autopatch fetch` killed anywhere in an update, then run again: never a temporary file of ours
// left behind, a user's file of a similar name kept, and in the end exactly the new version.
TEST_F(ClientWithServer, FetchKilledAnywhereAndRunAgainEndsWithTheNewVersion)
{
    const std::string v1 = root + "/v1", v2 = root + "/v2";
    const std::string patched = RandomBytes(2 << 20, 31);
    std::string patched2 = patched;
    // patched.dat differs by 4096 bytes at the 1 MiB mark and goes as a patch. replaced.bin
    // becomes unrelated 3 MiB, deleted.txt goes away, and whole.bin is new.
    patched2.replace(1 << 20, 4096, RandomBytes(4096, 32));
    WriteFile(v1 + "/bin/patched.dat", patched);
    WriteFile(v1 + "/data/replaced.bin", RandomBytes(1 << 20, 33));
    WriteFile(v1 + "/data/kept.txt", "kept\n");
    WriteFile(v1 + "/data/deleted.txt", "deleted in v2\n");
    WriteFile(v2 + "/bin/patched.dat", patched2);
    WriteFile(v2 + "/data/replaced.bin", RandomBytes(3 << 20, 34));
    WriteFile(v2 + "/data/kept.txt", "kept\n");
    WriteFile(v2 + "/data/new/whole.bin", RandomBytes(2 << 20, 35));
    Publish(v1);
    Publish(v2);
    const unsigned short port = StartServer(256u << 10);
    ASSERT_NE(port, 0);
    // Names that only look like ours: a user's, never swept.
    const std::vector<std::string> userFiles = {"data/.notes.part-abcde", "data/notes.part-abcdef"};
    // Rebuilds install from scratch as v1's files plus the user files, with no cache and nothing
    // left from earlier rounds.
    const auto startFromV1 = [&] {
        std::filesystem::remove_all(install);
        for (const std::string& name : ListFiles(v1))
            WriteFile(install + "/" + name, ReadFile(v1 + "/" + name));
        for (const std::string& name : userFiles)
            WriteFile(install + "/" + name, "the user's\n");
    };
    // Forks and execs the autopatch program with stdout and stderr sent to /dev/null. If exec
    // fails, _exit(127) ends the child without running the parent's cleanup.
    const auto startFetch = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            const std::string portText = std::to_string(port);
            execl(AUTOPATCH_PROGRAM, "autopatch", "fetch", "--app", "kmzb", "--host", "127.0.0.1", "--port",
                  portText.c_str(), install.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // The expected names are v2's plus the user files, sorted before the comparison; only v2's
    // files are compared by content.
    const auto expectNewVersion = [&](const std::string& round) {
        std::vector<std::string> expected = ListFiles(v2);
        expected.insert(expected.end(), userFiles.begin(), userFiles.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListFiles(install), expected) << round;
        for (const std::string& name : ListFiles(v2))
            EXPECT_TRUE(ReadFile(install + "/" + name) == ReadFile(v2 + "/" + name)) << round << ": " << name;
    };

    // How long a whole update takes here, to spread the kills over it.
    startFromV1();
    // The length of one uninterrupted update bounds the kill delays.
    const auto begun = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(startFetch(), &status, 0);
    const auto whole = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectNewVersion("uninterrupted");

    // The fixed seed gives the same kill times on every run, and each delay is uniform between 0
    // and the whole update's length in microseconds.
    std::mt19937 random(20240615);
    std::uniform_int_distribution<long long> at(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    for (int round = 0; round < 8; ++round) {
        startFromV1();
        // Rounds 0 to 7 kill 1, 2, 3, 1, 2, 3, 1 and 2 fetches before the final one, so later
        // kills land on what earlier ones left behind.
        const int kills = 1 + round % 3;
        for (int k = 0; k < kills; ++k) {
            const pid_t pid = startFetch();
            std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // The final fetch runs to its end and must exit with 0 and leave v2.
        waitpid(startFetch(), &status, 0);
        const std::string name =
            "round " + std::to_string(round) + " after " + std::to_string(kills) + " kill(s)";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        expectNewVersion(name);
    }
}

} // namespace

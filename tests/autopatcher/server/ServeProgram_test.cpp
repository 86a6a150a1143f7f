/*
 * Runs the built autopatch program as a child process against a freshly published repository and
 * drives it over loopback with a WireClient. Start forks, sends the child's stderr to a file in
 * the temporary folder and its stdout to /dev/null, execs serve with a grace of 20, and waits
 * until the port accepts connections. TearDown kills and reaps any child still recorded. The tests
 * cover graceful and immediate stops by signal, the statistics and session lines on stderr, and
 * the command-line refusals, which run the program through a shell and expect exit status 2.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <MessageIdentifiers.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "Loopback.h"
#include "ScopedInstallDir.h"
#include "WireClient.h"
#include "autopatcher/repository/Repository.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using clienttest::RandomBytes;
using clienttest::WriteFile;

// `autopatch serve` as an operator runs it, stopped by signals.
class ServeProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.IsValid());
        m_root = m_temp.Path().string();
        Repository repository;
        ASSERT_TRUE(repository.Open(m_root + "/repo", true).Ok());
        // Large enough that the transfer needs several pushes, so a signal can land while one is
        // in progress.
        m_big = RandomBytes(24u << 20, 21); // three chunks
        WriteFile(m_root + "/tree/big.bin", m_big);
        ASSERT_TRUE(repository.Publish("kmzb", m_root + "/tree").Ok());
    }

    void TearDown() override
    {
        // m_pid stays positive only until ExitWithin reaps the child and sets it to -1, so a child
        // already waited for is not killed again.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    void Start(const std::vector<std::string>& extra = {})
    {
        m_port = FreeLoopbackPort();
        ASSERT_NE(m_port, 0);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // In the child, the kernel sends SIGKILL when the parent dies, so a crashed test
            // leaves no server running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int err = open((m_root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int out = open("/dev/null", O_WRONLY);
            // Redirects before execv, so the server's standard error ends up in the file that
            // Stderr reads.
            dup2(err, 2);
            dup2(out, 1);
            const std::string repo = m_root + "/repo";
            const std::string port = std::to_string(m_port);
            // repo and port outlive execv's use of their c_str pointers, because they are
            // destroyed only if execv returns.
            std::vector<const char*> argv{"autopatch", "serve",      "--repo",  repo.c_str(),
                                          "--port",    port.c_str(), "--grace", "20"};
            for (const std::string& e : extra)
                argv.push_back(e.c_str());
            argv.push_back(nullptr);
            execv(AUTOPATCH_PROGRAM, const_cast<char* const*>(argv.data()));
            // Reached only if execv fails. _exit skips the exit handlers inherited from the test
            // process.
            _exit(127);
        }
        // This probe connection also becomes a session on the server, logged with app=-.
        ASSERT_TRUE(WaitFor([this] { return PortAcceptsConnections(m_port); }, 10000))
            << "server does not listen";
    }

    // The exit status once the server ended within `timeoutMs`, or -1.
    int ExitWithin(int timeoutMs)
    {
        int status = 0;
        // WNOHANG makes waitpid poll. It returns m_pid, with status filled in, once the child has
        // ended.
        const bool ended = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!ended)
            return -1;
        m_pid = -1;
        // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Stderr()
    {
        std::ifstream in(m_root + "/stderr");
        // The extra parentheses stop the declaration from being parsed as a function.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    ScopedInstallDir m_temp{"serve-program"};
    std::string m_root;
    std::string m_big;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Reads a set's pushes, acknowledging each; the payload of big.bin as it arrived.
std::string ReadBigFile(WireClient& client, const std::function<void(int push)>& afterPush)
{
    std::string data;
    Bytes frame;
    int pushes = 0;
    while (client.ReadFrame(frame, 10000)) {
        // frame[0] is the message identifier. Anything other than a file or a push is skipped.
        if (frame[0] != ID_FILE_LIST_REFERENCE_PUSH && frame[0] != ID_FILE_LIST_TRANSFER_FILE)
            continue;
        TransferFile file;
        if (!Decode(frame, file))
            break;
        data.append(file.data.begin(), file.data.end());
        // The hook runs before the acknowledgement is sent, so a hook that pauses keeps the server
        // waiting for that acknowledgement.
        afterPush(++pushes);
        if (file.chunked)
            client.SendFrame(Encode(ReferencePushAck{file.setId}));
        if (file.done)
            break;
    }
    return data;
}

TEST_F(ServeProgram, StopsGracefullyOnSigtermOnceTheTransferEnds)
{
    // After the first push, SIGTERM must close the listener while this transfer still completes
    // byte for byte, and the server must then exit with status 0.
    Start();
    WireClient client;
    ASSERT_TRUE(client.Connect(static_cast<unsigned short>(m_port)));
    ASSERT_TRUE(client.SendFrame(Encode(PatchRequest{0, 0, "kmzb", {ListEntry::NameOnly("big.bin")}})));
    const std::string data = ReadBigFile(client, [this](int push) {
        if (push != 1)
            return;
        kill(m_pid, SIGTERM);
        // No new client from now on; the running transfer goes on.
        EXPECT_TRUE(WaitFor([this] { return !PortAcceptsConnections(m_port); }, 5000));
        // Gives the server time to act on the signal before the acknowledgement lets the transfer
        // go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Compares with EXPECT_TRUE so that a mismatch prints only the size, not 24 MiB of data.
    EXPECT_TRUE(data == m_big) << "transfer cut short at " << data.size() << " bytes";
    EXPECT_EQ(ExitWithin(15000), 0) << Stderr();
    // A session finished during a graceful stop is logged with end=restart.
    EXPECT_NE(Stderr().find(" end=restart"), std::string::npos) << Stderr();
}

// What an operator reads on standard error: statistics every so often, a line per session.
TEST_F(ServeProgram, ReportsStatisticsAndSessions)
{
    // With --stats 1, a stats line is expected within the 3-second wait below.
    Start({"--stats", "1"});
    WireClient client;
    ASSERT_TRUE(client.Connect(static_cast<unsigned short>(m_port)));
    ASSERT_TRUE(client.SendFrame(Encode(PatchRequest{0, 0, "kmzb", {ListEntry::NameOnly("big.bin")}})));
    ReadBigFile(client, [](int) {});
    client.Close();
    // The start-up probe's connection has a session line of its own (app=-): wait for this one's.
    ASSERT_TRUE(WaitFor([this] { return Stderr().find(" app=kmzb ") != std::string::npos; }, 5000))
        << Stderr();
    ASSERT_TRUE(WaitFor([this] { return Stderr().find("stats ") != std::string::npos; }, 3000)) << Stderr();
    const std::string text = Stderr();
    // Pins the field order and formats: a UTC time, the client's address and port, and seconds
    // with three decimals.
    const std::regex session(
        "session time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ client=127\\.0\\.0\\.1:\\d+ "
        "app=kmzb files=1 patches=0 bytes=\\d+ seconds=\\d+\\.\\d{3} end=finished\\n");
    EXPECT_TRUE(std::regex_search(text, session)) << text;
    const std::regex stats(
        "stats connections=\\d+ sessions=\\d+ queued=\\d+ bytes_per_second=\\d+ rss_mb=\\d+ "
        "requests_held_mb=\\d+\\n");
    EXPECT_TRUE(std::regex_search(text, stats)) << text;
}

TEST_F(ServeProgram, ASecondSignalStopsAtOnce)
{
    const struct
    {
        const char* name;
        int second;
    } cases[] = {{"SIGTERM twice", SIGTERM}, {"SIGTERM, then SIGINT", SIGINT}};
    // Each case starts a new child. The previous one was reaped by ExitWithin, which also reset
    // m_pid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        WireClient client;
        ASSERT_TRUE(client.Connect(static_cast<unsigned short>(m_port)));
        // A transfer that would keep a graceful stop waiting: the client takes nothing.
        ASSERT_TRUE(client.SendFrame(Encode(PatchRequest{0, 0, "kmzb", {ListEntry::NameOnly("big.bin")}})));
        Bytes frame;
        ASSERT_TRUE(client.ReadFrame(frame, 5000));
        kill(m_pid, SIGTERM);
        // Standard signals do not queue, so without the pause two SIGTERMs could merge into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(m_pid, c.second);
        // Must finish well within the 20-second grace, which shows that the second signal cut the
        // stop short.
        EXPECT_EQ(ExitWithin(3000), 0) << Stderr();
    }
}

} // namespace

namespace {

// A command line the server cannot use is refused with the reason, before anything is opened.
TEST(ServeCommandLine, RefusesWhatItCannotUse)
{
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"no repository", {"--port", "4000"}, "usage:"},
        {"port out of range", {"--repo", "r", "--port", "70000"}, "bad port \"70000\""},
        {"unknown option", {"--repo", "r", "--port", "4000", "--fast", "1"}, "unknown option \"--fast\""},
        {"option without its value", {"--repo", "r", "--port", "4000", "--stats"}, "--stats needs a value"},
        {"negative time-out",
         {"--repo", "r", "--port", "4000", "--idle-timeout", "-1"},
         "bad value \"-1\" for --idle-timeout"},
        {"zero connections",
         {"--repo", "r", "--port", "4000", "--max-connections", "0"},
         "bad value \"0\" for --max-connections"},
        {"list beyond what the codec takes",
         {"--repo", "r", "--port", "4000", "--max-list", "1000001"},
         "bad value \"1000001\" for --max-list"},
        {"not an address", {"--repo", "r", "--port", "4000", "--host", "example"}, "not an IPv4 address"},
        {"stray word", {"--repo", "r", "--port", "4000", "now"}, "unexpected argument \"now\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = std::string(AUTOPATCH_PROGRAM) + " serve";
        // Single quotes keep each argument one word for the shell. None of the arguments contains
        // a quote.
        for (const std::string& a : c.args)
            command += " '" + a + "'";
        // Merges stderr into the captured output, where the reason is searched for.
        command += " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, out))
            text += buffer;
        const int status = pclose(out);
        // Exit status 2 is expected for every refused command line.
        EXPECT_EQ(WEXITSTATUS(status), 2) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

} // namespace

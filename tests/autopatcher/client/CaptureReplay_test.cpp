#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CaptureReader.h"
#include "ClientTestSupport.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "ScriptedServer.h"
#include "autopatcher/wire/AutopatcherMessages.h"

using namespace autopatcher;

namespace {

namespace fs = std::filesystem;
using autopatcher::Bytes;
using namespace clienttest;

const std::string kCaptures = AUTOPATCHER_CAPTURES;

// Plays the server's side of a recorded conversation: after each message of our client it sends
// what RakNet's server sent after the recorded client's message, and notes where ours differs.
class Replay
{
public:
    explicit Replay(std::vector<capture::Frame> frames) : m_frames(std::move(frames)) {}

    void OnClientMessage(ScriptedServer& server, const Bytes& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_frames.size() || !m_frames[m_next].toServer) {
            m_differences.push_back("unexpected message " + std::to_string(message[0]));
            return;
        }
        if (m_frames[m_next].payload != message)
            m_differences.push_back("message " + std::to_string(m_next) + " (id " +
                                    std::to_string(message[0]) + ") differs from the recorded one");
        ++m_next;
        while (m_next < m_frames.size() && !m_frames[m_next].toServer)
            server.Send(m_frames[m_next++].payload);
        m_progress.notify_all();
    }

    // The client's last message may still be on its way to the server thread when the client has
    // ended; waits for it a while.
    void WaitForTheEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_progress.wait_for(lock, std::chrono::seconds(5), [this] { return Done(); });
    }

    std::vector<std::string> Differences()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = m_differences;
        if (!Done())
            out.push_back("conversation stopped at message " + std::to_string(m_next) + " of " +
                          std::to_string(m_frames.size()));
        return out;
    }

private:
    // Every message played. A client's acknowledgements of the last file chunks may be all that
    // is left: it closes right after them, and PacketizedTCP, here as in RakNet's server, drops
    // what arrives together with a close.
    bool Done() const
    {
        for (std::size_t i = m_next; i < m_frames.size(); ++i) {
            if (!m_frames[i].toServer || m_frames[i].payload.empty() ||
                m_frames[i].payload[0] != ID_FILE_LIST_REFERENCE_PUSH_ACK)
                return false;
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_progress;
    std::vector<capture::Frame> m_frames;
    std::size_t m_next = 0;
    std::vector<std::string> m_differences;
};

void CopyTree(const std::string& from, const std::string& to)
{
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(to))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
}

void ExpectSameTree(const std::string& expected, const std::string& actual)
{
    EXPECT_EQ(ListFiles(actual), ListFiles(expected));
    for (const std::string& name : ListFiles(expected))
        EXPECT_TRUE(ReadFile(actual + "/" + name) == ReadFile(expected + "/" + name)) << name;
}

struct Scenario
{
    const char* folder;
    const char* startTree; // copied into the install directory first, or null
    const char* application;
    int exitCode;
    const char* endTree; // what the install directory must equal afterwards, or null
};

class CaptureReplayTest : public ::testing::TestWithParam<Scenario>
{
};

// Our client asks byte for byte what RakNet's client asked in the same situation, and ends with
// the same files.
TEST_P(CaptureReplayTest, ClientSpeaksAsRakNetsClientDid)
{
    const Scenario& s = GetParam();
    std::vector<capture::Frame> frames;
    std::string error;
    ASSERT_TRUE(capture::ReadPcapFrames(kCaptures + "/" + s.folder + "/capture.pcap", 60000, frames, error))
        << error;
    ASSERT_FALSE(frames.empty());
    autopatcher::ChangelistRequest first;
    ASSERT_TRUE(autopatcher::Decode(autopatcher::ByteView(frames[0].payload), first));

    const ScopedInstallDir temp("capture");
    ASSERT_TRUE(temp.IsValid());
    const std::string root = temp.Path().string();
    const std::string install = root + "/install";
    if (s.startTree)
        CopyTree(kCaptures + "/trees/" + s.startTree, install);
    Replay replay(frames);
    ScriptedServer server([&replay](ScriptedServer& srv, const Bytes& m) { replay.OnClientMessage(srv, m); });
    ASSERT_TRUE(server.Start());

    FetchSession::Options options;
    options.application = s.application;
    options.host = "127.0.0.1";
    options.port = server.Port();
    options.directory = install;
    options.lastUpdateDate = first.lastUpdateDate; // as the recorded client asked
    options.timeouts.stall = std::chrono::seconds(10);
    FetchSession session;
    std::vector<std::string> lines;
    const auto result = session.Run(options, [&lines](const std::string& line) { lines.push_back(line); });

    EXPECT_EQ(result.exitCode, s.exitCode) << result.message;
    replay.WaitForTheEnd();
    EXPECT_EQ(replay.Differences(), std::vector<std::string>{});
    if (s.endTree)
        ExpectSameTree(kCaptures + "/trees/" + s.endTree, install);
}

INSTANTIATE_TEST_SUITE_P(Recorded, CaptureReplayTest,
                         ::testing::Values(Scenario{"02_first_install", nullptr, "kmzb", 0, "kmzb_v1"},
                                           Scenario{"04_update_v1_to_v2", "kmzb_v1", "kmzb", 0, "kmzb_v2"},
                                           Scenario{"05_nothing_to_update", "kmzb_v2", "kmzb", 0, "kmzb_v2"},
                                           Scenario{"08_unknown_application", nullptr, "nosuchapp", 1,
                                                    nullptr}),
                         [](const auto& row) { return std::string(row.param.folder).substr(3); });

// The recorded server patched a running program: the new version waits beside it and the
// restart command file names both by absolute paths.
TEST(CaptureReplay, RunningProgramIsStagedForARestart)
{
    std::vector<capture::Frame> frames;
    std::string error;
    ASSERT_TRUE(capture::ReadPcapFrames(kCaptures + "/07_file_in_use/capture.pcap", 60000, frames, error))
        << error;
    autopatcher::ChangelistRequest first;
    ASSERT_TRUE(autopatcher::Decode(autopatcher::ByteView(frames[0].payload), first));
    const ScopedInstallDir temp("capture");
    ASSERT_TRUE(temp.IsValid());
    const std::string root = temp.Path().string();
    const std::string install = root + "/install";
    CopyTree(kCaptures + "/trees/kmzb_v2", install);
    const std::string idle = install + "/bin/kmzb_idle";
    const pid_t running = SpawnChild({idle});
    ASSERT_GE(running, 0);
    usleep(200000);
    Replay replay(frames);
    ScriptedServer server([&replay](ScriptedServer& srv, const Bytes& m) { replay.OnClientMessage(srv, m); });
    ASSERT_TRUE(server.Start());
    FetchSession::Options options;
    options.application = "kmzb";
    options.host = "127.0.0.1";
    options.port = server.Port();
    options.directory = install;
    options.lastUpdateDate = first.lastUpdateDate;
    options.timeouts.stall = std::chrono::seconds(10);
    FetchSession session;
    std::vector<std::string> lines;
    const auto result = session.Run(options, [&lines](const std::string& line) { lines.push_back(line); });
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);

    EXPECT_EQ(result.exitCode, 3) << result.message;
    EXPECT_EQ(replay.Differences(), std::vector<std::string>{});
    EXPECT_EQ(lines, (std::vector<std::string>{"received patch bin/kmzb_idle",
                                               "in use, replaced on restart bin/kmzb_idle"}));
    EXPECT_TRUE(ReadFile(idle + ".patched.tmp") == ReadFile(kCaptures + "/trees/kmzb_v3/bin/kmzb_idle"));
    EXPECT_EQ(ReadFile(install + "/autopatcherRestart.txt"), "#Sleep 1000\n"
                                                             "mv -f '" +
                                                                 idle + ".patched.tmp' '" + idle +
                                                                 "'\n"
                                                                 "#CreateProcess \"Swaplet\"\n"
                                                                 "#DeleteThisFile\n");
}

} // namespace

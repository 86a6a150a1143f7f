// Programs a test starts end with it even when the test process ends abruptly: each row starts a
// program in a child test process that then ends with _Exit, and this process looks for it.
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "VirtualDisplay.h"

namespace {

using namespace std::chrono_literals;

// Each starter leaves its owner behind on purpose: the child test process ends without
// destructors, as a crashed or timed-out test does.
qint64 StartVirtualDisplay()
{
    auto* display = new VirtualDisplay;
    return display->Start(320, 240) ? display->ProcessId() : -1;
}

qint64 StartProcess(bool tied)
{
    auto* process = new QProcess;
    if (tied)
        EndWithTest(*process);
    process->start(QStringLiteral("sleep"), {QStringLiteral("30")});
    return process->waitForStarted() ? process->processId() : -1;
}

qint64 StartTiedProcess()
{
    return StartProcess(true);
}

qint64 StartUntiedProcess()
{
    return StartProcess(false);
}

qint64 StartSpawnedChild()
{
    return SpawnChild({"sleep", "30"});
}

// A process identity that survives pid reuse: the pid and its start time in clock ticks.
std::string StartTime(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field, state;
    fields >> state;
    if (state == "Z") // ended, waiting for its new parent to reap it
        return {};
    // Field 22 is the start time; the stream stands after field 3.
    for (int i = 4; i <= 22; ++i)
        fields >> field;
    return field;
}

bool Running(qint64 pid, const std::string& startTime)
{
    return StartTime(pid) == startTime;
}

struct Case
{
    const char* name;
    qint64 (*start)();
    bool outlivesTheTest;
    const char* needs; // a program that must be installed, or nullptr
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class ProcessLifelineTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(ProcessLifelineTest, AbruptEndOfTheTestProcess)
{
    const Case& c = GetParam();
    if (c.needs && QStandardPaths::findExecutable(QString::fromLatin1(c.needs)).isEmpty())
        GTEST_SKIP() << c.needs << " is not installed (tools/setup installs it)";
    const ScopedInstallDir dir("lifeline");
    ASSERT_TRUE(dir.IsValid());

    EXPECT_EXIT(
        {
            // The programs must not hold the death test's pipe open: this test would wait for them.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            const qint64 pid = c.start();
            dir.Write("started", std::to_string(pid) + ' ' + StartTime(pid));
            std::_Exit(pid > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    qint64 pid = -1;
    std::string startTime;
    std::istringstream(dir.Read("started")) >> pid >> startTime;
    ASSERT_GT(pid, 0) << "the child test process started nothing";
    ASSERT_FALSE(startTime.empty());
    bool running = true;
    for (auto waited = 0ms; running && waited < 3000ms; waited += 20ms) {
        std::this_thread::sleep_for(20ms);
        running = Running(pid, startTime);
    }
    EXPECT_EQ(running, c.outlivesTheTest);
    if (running)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Starters, ProcessLifelineTest,
                         ::testing::Values(Case{"VirtualDisplay", StartVirtualDisplay, false, "Xvfb"},
                                           Case{"QProcessTiedToTheTest", StartTiedProcess, false, nullptr},
                                           Case{"SpawnChild", StartSpawnedChild, false, nullptr},
                                           // Without a tie the check sees the program left behind.
                                           Case{"QProcessWithoutTie", StartUntiedProcess, true, nullptr}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace

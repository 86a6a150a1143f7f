/*
 * Implements the download fixture. SetUp starts an HTTP mirror on mirrorDir, and Callbacks and the
 * settings builders route each launcher callback into counters and message lists that the tests
 * inspect. TearDown stops whatever aria2 listens on the fixture's RPC port. WriteLists and Serve
 * lay out the two list files and the mirrored resources. The PollUntil overloads drive a
 * controller or a check one pass at a time while advancing the injected clock.
 */
#include "DownloadFixture.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

void DownloadFixture::SetUp()
{
    // The mirror serves the "m" subfolder, so it has to exist before the server starts; Serve
    // writes resources into it.
    fs::create_directories(mirrorDir / "m");
    mirror = std::make_unique<HttpMirror>(mirrorDir);
    ASSERT_TRUE(mirror->Started());
}

void DownloadFixture::TearDown()
{
    // aria2 is found by its port rather than by a process handle, so an aria2 started by the code
    // under test is stopped too.
    StopAria2(rpcPort);
}

CoreResourceCallbacks DownloadFixture::Callbacks()
{
    CoreResourceCallbacks callbacks;
    callbacks.enableEnterGame = [this] { ++enterGameEnabled; };
    callbacks.startPollTimer = [this] { ++timerStarts; };
    callbacks.showMessageAndExit = [this](const QString& text) { fatalMessages.push_back(text); };
    callbacks.showMessage = [this](const QString& text) { messages.push_back(text); };
    callbacks.resourceDone = [this](const std::string& name) { ++completions[name]; };
    return callbacks;
}

Aria2Settings DownloadFixture::ControllerSettings()
{
    Aria2Settings settings;
    settings.serverUrl = RpcUrl(rpcPort);
    settings.clock = [this] { return clock; };
    // Pauses are measured on the injected clock, which PollUntil advances by 1000 per pass, so a
    // 4000 ms pause ends after four polls.
    settings.firstRetryPauseMs = 1000;
    settings.longestRetryPauseMs = 4000;
    settings.showMessage = [this](const QString& text) { messages.push_back(text); };
    return settings;
}

CoreResourceSettings DownloadFixture::Settings(const std::string& commandLine)
{
    CoreResourceSettings settings;
    // An empty command line selects the test aria2 bound to rpcPort.
    settings.aria2CommandLine = commandLine.empty() ? TestAria2CommandLine(rpcPort) : commandLine;
    settings.aria2 = ControllerSettings();
    settings.aria2.showMessage = nullptr; // the check's own callback shows it
    settings.startDownloader = [] {};
    return settings;
}

void DownloadFixture::WriteLists(const std::string& baseList, const std::string& targetDir,
                                 const std::vector<std::string>& lines)
{
    // Lines end in CRLF, which the readers strip. The list starts with two header lines because
    // ReadCoreResourceList drops the first two.
    install.Write("MiniData/MiniResourcePath.cfg",
                  "@CorePath@\r\n" + baseList + "\r\n@CoreResourcePathForLauncher@\r\n" + targetDir + "\r\n");
    std::string list = "header one\r\nheader two\r\n";
    for (const auto& line : lines)
        list += line + "\r\n";
    install.Write("MiniData/CoreResource.txt", list);
}

void DownloadFixture::Serve(const std::string& name, const std::string& bytes)
{
    std::ofstream(mirrorDir / "m" / name, std::ios::binary | std::ios::trunc) << bytes;
}

bool DownloadFixture::PollUntil(const std::function<void()>& poll, const std::function<bool()>& done,
                                int seconds)
{
    // The real-time deadline only bounds the wait; the injected clock moves a fixed second per
    // pass regardless of elapsed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        clock += 1000;
        poll();
        if (done())
            return true;
        // The 100 ms real pause lets aria2 and the mirror make progress between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool DownloadFixture::PollUntil(CAria2Controller& controller, const std::function<bool()>& done, int seconds)
{
    return PollUntil([&] { controller.PollDownloads(); }, done, seconds);
}

bool DownloadFixture::PollUntil(CCoreResourceCheck& check, const std::function<bool()>& done, int seconds)
{
    return PollUntil([&] { check.PollDownloads(); }, done, seconds);
}

std::string ResourceLine(const std::string& flag, const std::string& name, const std::string& digest)
{
    // The six tab-separated fields put the flag second, the name fourth and the digest fifth.
    return "1\t" + flag + "\tx\t" + name + "\t" + digest + "\t0";
}

int Count(const QString& text, const QString& part)
{
    return text.count(part);
}

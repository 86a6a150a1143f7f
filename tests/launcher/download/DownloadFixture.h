#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DownloadTestSupport.h"
#include "launcher/core/StatusModel.h"
#include "launcher/download/CoreResourceCheck.h"

// A temporary install directory as the current directory, a mirror serving `mirrorDir`/m, an
// RPC port of its own for aria2 and an injected clock; the aria2 a test started is stopped after it.
class DownloadFixture : public ::testing::Test
{
public:
    void SetUp() override;
    void TearDown() override;

    CoreResourceCallbacks Callbacks();
    // The test's aria2 and clock; retries after 1 s, 2 s, then every 4 s of the injected clock.
    CoreResourceSettings Settings(const std::string& commandLine = {});
    Aria2Settings ControllerSettings();
    void WriteLists(const std::string& baseList, const std::string& targetDir,
                    const std::vector<std::string>& lines);
    void Serve(const std::string& name, const std::string& bytes);
    std::string Secret() const { return StoredSecret(install.Directory()); }

    // One poll pass per call, with the injected clock a second on each time, until `done`.
    bool PollUntil(const std::function<void()>& poll, const std::function<bool()>& done, int seconds = 30);
    bool PollUntil(CAria2Controller& controller, const std::function<bool()>& done, int seconds = 30);
    bool PollUntil(CCoreResourceCheck& check, const std::function<bool()>& done, int seconds = 30);

    TempInstall install;
    std::filesystem::path mirrorDir = install.Root() / "mirror";
    std::unique_ptr<HttpMirror> mirror;
    int rpcPort = FreeLoopbackPort();
    StatusModel status;
    std::uint32_t clock = 0;
    int enterGameEnabled = 0;
    int timerStarts = 0;
    std::vector<QString> messages;
    std::vector<QString> fatalMessages;
    std::map<std::string, int> completions;
};

// A resource line of CoreResource.txt.
std::string ResourceLine(const std::string& flag, const std::string& name, const std::string& digest);
// How often `part` occurs in `text`.
int Count(const QString& text, const QString& part);

// Readable failures for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

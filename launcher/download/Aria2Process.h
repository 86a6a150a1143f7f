#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/download/Aria2Secret.h"
#include "launcher/download/Aria2Settings.h"
#include "launcher/download/DownloadFailure.h"
#include "platform/NamedMutex.h"

class Aria2RpcClient;
struct ListeningProcess;

// The aria2 program the launcher drives: started with the RPC secret, waited for until its
// port listens, recognised in /proc when something else holds the port, and the shared mutex
// that marks a launcher using it. Runs on whichever thread makes the controller's calls.
class Aria2Process
{
public:
    Aria2Process(std::string_view commandLine, const Aria2Settings& settings);
    ~Aria2Process();
    Aria2Process(const Aria2Process&) = delete;
    Aria2Process& operator=(const Aria2Process&) = delete;

    // The secret every call must carry, kept in the token file of the install's state directory.
    const std::string& Secret() const { return m_secret.Token(); }
    static std::filesystem::path TokenFile(const std::filesystem::path& stateDirectory);

    // Sees to it that an aria2 that takes `client`'s token, and no other, answers: one running
    // already is used; with nothing answering one is started; the install's own aria2c that
    // refuses the token (or takes any) is stopped and started again with it. Any other program
    // on the port is left alone and not used. Nothing when aria2 can be used, else why not. A
    // failed start is shown in a message box only when `showStartFailure` is set.
    std::optional<DownloadFailure> Start(Aria2RpcClient& client, bool showStartFailure);

    bool HoldsSharedMutex() const { return m_sharedMutex && m_sharedMutex->IsOpen(); }

private:
    enum class Answer
    {
        TakesOurToken, // and refuses another
        TakesAnyToken, // no secret set
        Refuses,       // our token, or the call itself
        Silent         // nothing answers, or not in time
    };

    Answer Ask(Aria2RpcClient& client) const;
    std::optional<DownloadFailure> Launch(Aria2RpcClient& client, bool showStartFailure);
    bool IsInstallsOwn(const ListeningProcess& owner) const;
    bool Stop(const ListeningProcess& owner) const;
    bool PortAccepts() const;
    void OpenSharedMutex();

    Aria2Settings m_settings;
    std::filesystem::path m_installDir;
    std::optional<std::filesystem::path> m_stateDir; // none when it cannot be used
    std::vector<std::string> m_arguments;
    Aria2Secret m_secret;
    std::unique_ptr<platform::NamedMutex> m_sharedMutex;
};

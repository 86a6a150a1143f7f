#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/download/XmlRpcValue.h"
#include "platform/Result.h"

class XmlRpcEnv;
struct xmlrpc_client;
struct _xmlrpc_server_info;

// What aria2.tellStatus says of one download, as far as the launcher uses it.
struct Aria2DownloadStatus
{
    std::string status; // "active", "waiting", "paused", "error", "complete" or "removed"
    std::uint64_t completedLength = 0;
    std::uint64_t totalLength = 0; // 0 until aria2 knows the size
    int errorCode = 0;             // aria2's exit-status code of a failed download
    std::string errorMessage;
};

// An XML-RPC client of one aria2: every call carries "token:<secret>" as its first parameter.
// Calls wait at most `timeoutMs`. A failure is the fault's text and code: the library's
// negative codes for the transport (nothing listening, no answer in time, not XML-RPC), aria2's
// own (1) for what aria2 refused, "Unauthorized" among them.
class Aria2RpcClient
{
public:
    using Options = std::vector<std::pair<std::string, std::string>>;

    Aria2RpcClient(std::string serverUrl, std::string secret, unsigned int timeoutMs);
    ~Aria2RpcClient();
    Aria2RpcClient(const Aria2RpcClient&) = delete;
    Aria2RpcClient& operator=(const Aria2RpcClient&) = delete;

    // aria2.addUri: the GID of the new download. `urls` are mirrors of one file (UTF-8).
    platform::Result<std::string> AddUri(const std::vector<std::string>& urls, const Options& options,
                                         int position);
    platform::Result<Aria2DownloadStatus> TellStatus(const std::string& gid);
    // aria2.removeDownloadResult: forgets a finished or failed download.
    platform::Status RemoveDownloadResult(const std::string& gid);
    // aria2.getVersion: aria2's version text.
    platform::Result<std::string> GetVersion();

    // A fault of the way to aria2 rather than an answer of aria2's.
    static bool IsTransportFault(const platform::Error& fault);

    // Why the client could not be made (then every call fails with it); null when it was.
    const platform::Error* SetupFault() const { return m_setupFault ? &*m_setupFault : nullptr; }

private:
    // `env` holds the fault of building `parameters`, if any; the call itself has its own.
    platform::Result<XmlRpcValue> Call(XmlRpcEnv& env, const char* method,
                                       std::vector<XmlRpcValue> parameters);

    std::string m_serverUrl;
    std::string m_token; // "token:" and the secret
    xmlrpc_client* m_client = nullptr;
    _xmlrpc_server_info* m_server = nullptr;
    std::optional<platform::Error> m_setupFault;
};

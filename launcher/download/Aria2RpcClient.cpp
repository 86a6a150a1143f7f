/*
 * Wraps an xmlrpc-c client for one aria2 RPC endpoint. The constructor runs the library's global
 * set-up once per process, then builds a curl-transport client and the server handle; any fault
 * there is kept in m_setupFault, and every later call returns it. Each public method builds its
 * parameters in a local XmlRpcEnv and hands them to Call, which puts the token in front and makes
 * the request. It then reads the fields it needs from the struct or string answer, and a missing
 * or malformed field becomes a parse-error failure.
 */
#include "Aria2RpcClient.h"

#include <charconv>
#include <mutex>

#include <xmlrpc-c/client.h>

#include "launcher/download/XmlRpcEnv.h"

namespace {

// The client library's process-wide set-up (curl's among it) must run once, before any client.
std::optional<platform::Error> SetUpLibraryOnce()
{
    // The fault is static too, so a failed set-up is never retried: every client made later in the
    // process gets the same fault back.
    static std::once_flag once;
    static std::optional<platform::Error> fault;
    std::call_once(once, [] {
        XmlRpcEnv env;
        xmlrpc_client_setup_global_const(env.Get());
        if (env.Failed())
            fault = env.Fault();
    });
    return fault;
}

// aria2 sends lengths and codes as strings. from_chars leaves `value` at 0 when no digits parse or
// the number overflows, so "" or "x" gives 0, and "12ab" gives 12.
std::uint64_t ToNumber(const std::string& text)
{
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A string member of a struct answer; empty when it is absent or not a string.
std::string StringMember(const XmlRpcValue& answer, const char* name, platform::Error* fault = nullptr)
{
    // The env is local, so a fault here reaches the caller only through `fault`. An absent member
    // gives a null value and skips the read, and a non-string member fails the read, giving "".
    XmlRpcEnv env;
    const XmlRpcValue member = answer.Member(env, name);
    std::string text = member ? member.ReadString(env).value_or(std::string()) : std::string();
    if (env.Failed() && fault)
        *fault = env.Fault();
    return text;
}

// The fold pushes the values in argument order, and that order is the order of the RPC's
// parameters after the token.
template <class... Values> std::vector<XmlRpcValue> List(Values&&... values)
{
    std::vector<XmlRpcValue> list;
    (list.push_back(std::forward<Values>(values)), ...);
    return list;
}

} // namespace

// The token is built even from an empty secret ("token:"), and Call always sends it.
Aria2RpcClient::Aria2RpcClient(std::string serverUrl, std::string secret, unsigned int timeoutMs)
    : m_serverUrl(std::move(serverUrl)), m_token("token:" + secret)
{
    // After a set-up fault, m_client stays null, so Call returns that fault without touching the
    // library.
    m_setupFault = SetUpLibraryOnce();
    if (m_setupFault)
        return;
    // The curl transport with a time-out and no proxy: aria2 is on this machine.
    xmlrpc_curl_xportparms transportParms{};
    // The same time-out bounds every call this client makes.
    transportParms.timeout = timeoutMs;
    transportParms.proxy = "";
    xmlrpc_clientparms clientParms{};
    clientParms.transport = "curl";
    clientParms.transportparmsP = &transportParms;
    // The sizes passed tell the library how much of each zero-initialised parameter struct to
    // read.
    clientParms.transportparm_size = sizeof transportParms;
    XmlRpcEnv env;
    xmlrpc_client_create(env.Get(), XMLRPC_CLIENT_NO_FLAGS, "Xmlrpc-c Test Client", "1.0", &clientParms,
                         sizeof clientParms, &m_client);
    // The server handle is made only when the client exists. A fault in either one becomes the
    // set-up fault, and the destructor frees whichever was made.
    if (!env.Failed())
        m_server = xmlrpc_server_info_new(env.Get(), m_serverUrl.c_str());
    if (env.Failed())
        m_setupFault = env.Fault();
}

// Each handle is freed only if it was created, so a half-built client is torn down without error.
Aria2RpcClient::~Aria2RpcClient()
{
    if (m_server)
        xmlrpc_server_info_free(m_server);
    if (m_client)
        xmlrpc_client_destroy(m_client);
}

// Only network and time-out codes count as transport faults. aria2's own fault code (1), such as a
// refused token, counts as an answer.
bool Aria2RpcClient::IsTransportFault(const platform::Error& fault)
{
    return fault.code == XMLRPC_NETWORK_ERROR || fault.code == XMLRPC_TIMEOUT_ERROR;
}

platform::Result<XmlRpcValue> Aria2RpcClient::Call(XmlRpcEnv& env, const char* method,
                                                   std::vector<XmlRpcValue> parameters)
{
    // The generic fault applies only when a handle is missing with no fault recorded.
    if (!m_client || !m_server)
        return m_setupFault.value_or(platform::Fail("no XML-RPC client"));
    // The callers build the parameters in this same env, so the first failure sticks and is
    // reported before any network traffic.
    if (env.Failed()) // building the parameters failed
        return env.Fault();
    // The token goes first. GetVersion, for example, sends just ["token:<secret>"], and AddUri
    // sends [token, urls, options, position].
    XmlRpcValue array = XmlRpcValue::Array(env);
    array.Append(env, XmlRpcValue::String(env, m_token));
    for (const auto& parameter : parameters)
        array.Append(env, parameter);
    xmlrpc_value* answer = nullptr;
    // A fault from building the array also skips the call.
    if (!env.Failed())
        xmlrpc_client_call2(env.Get(), m_client, m_server, method, array.Get(), &answer);
    // After a fault the answer is undefined and not ours to drop.
    if (env.Failed())
        return env.Fault();
    // Only after success does XmlRpcValue take ownership of the answer.
    return XmlRpcValue(answer);
}

platform::Result<std::string> Aria2RpcClient::AddUri(const std::vector<std::string>& urls,
                                                     const Options& options, int position)
{
    XmlRpcEnv env;
    auto answer = Call(env, "aria2.addUri",
                       List(XmlRpcValue::StringArray(env, urls), XmlRpcValue::StringStruct(env, options),
                            XmlRpcValue::Int(env, position)));
    if (!answer)
        return answer.Failure();
    // An empty GID counts as malformed. The fault code comes from the env when the read failed,
    // and is XMLRPC_PARSE_ERROR otherwise.
    auto gid = answer.Value().ReadString(env);
    if (!gid || gid->empty())
        return platform::Fail("aria2.addUri answer is not a GID: " + env.Fault().message,
                              env.Failed() ? env.Fault().code : XMLRPC_PARSE_ERROR);
    return std::move(*gid);
}

// aria2 is asked for just these five keys, so the answer struct holds no others.
platform::Result<Aria2DownloadStatus> Aria2RpcClient::TellStatus(const std::string& gid)
{
    XmlRpcEnv env;
    auto answer = Call(env, "aria2.tellStatus",
                       List(XmlRpcValue::String(env, gid),
                            XmlRpcValue::StringArray(env, {"status", "completedLength", "totalLength",
                                                           "errorCode", "errorMessage"})));
    if (!answer)
        return answer.Failure();
    Aria2DownloadStatus status;
    // `fault` stays at code 0 when the member was merely absent, and that case becomes
    // XMLRPC_PARSE_ERROR below.
    platform::Error fault;
    status.status = StringMember(answer.Value(), "status", &fault);
    if (status.status.empty())
        return platform::Fail("aria2.tellStatus answer has no status: " + fault.message,
                              fault.code != 0 ? fault.code : XMLRPC_PARSE_ERROR);
    // The lengths and the error are extras; a status without them is still a status.
    const XmlRpcValue& fields = answer.Value();
    // A missing length reads as "" and becomes 0, so a download of unknown size shows totalLength
    // 0.
    status.completedLength = ToNumber(StringMember(fields, "completedLength"));
    status.totalLength = ToNumber(StringMember(fields, "totalLength"));
    // The cast narrows a 64-bit parse to int; aria2's exit codes are small.
    status.errorCode = static_cast<int>(ToNumber(StringMember(fields, "errorCode")));
    status.errorMessage = StringMember(fields, "errorMessage");
    return status;
}

// Only success matters here; the answer's content is ignored.
platform::Status Aria2RpcClient::RemoveDownloadResult(const std::string& gid)
{
    XmlRpcEnv env;
    auto answer = Call(env, "aria2.removeDownloadResult", List(XmlRpcValue::String(env, gid)));
    if (!answer)
        return answer.Failure();
    return {};
}

// With no parameters, the request holds the token alone.
platform::Result<std::string> Aria2RpcClient::GetVersion()
{
    XmlRpcEnv env;
    auto answer = Call(env, "aria2.getVersion", {});
    if (!answer)
        return answer.Failure();
    // An answer without a "version" string member is reported as a parse error rather than an
    // empty version.
    std::string version = StringMember(answer.Value(), "version");
    if (version.empty())
        return platform::Fail("aria2.getVersion answer has no version", XMLRPC_PARSE_ERROR);
    return version;
}

/*
 * Support code for the download tests: a temporary install directory that becomes the working
 * directory, file and MD5 helpers, a Python http.server mirror and a plain aria2c run as forked
 * children, loopback port helpers, and a small XML-RPC client that queries aria2 directly. Each
 * child has its stdout sent to /dev/null, and the parent waits up to 10 s for the child's port to
 * accept connections. The mirror's stderr goes to a log file that Requests reads back. Aria2Call
 * creates a fresh client for each call after one process-wide setup, and Aria2Option and
 * Aria2Status pull one string member from aria2's struct answer.
 */
#include "DownloadTestSupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/client_global.h>

#include "launcher/download/ListeningProcess.h"
#include "launcher/download/XmlRpcEnv.h"
#include "platform/AnsiText.h"
#include "platform/Process.h"

TempInstall::TempInstall()
{
    // The old directory is saved so the destructor can leave the tree before removing it.
    m_previous = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "download_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern's own buffer, which gives each test a distinct root.
    m_root = ::mkdtemp(pattern.data());
    m_install = m_root / "install";
    std::filesystem::create_directories(m_install / "MiniData");
    // Relative paths used by the code under test now resolve inside the install directory.
    std::filesystem::current_path(m_install);
    // aria2 and curl would honour these; everything here stays on loopback.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(name);
}

TempInstall::~TempInstall()
{
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing.
    std::filesystem::current_path(m_previous, ec);
    std::filesystem::remove_all(m_root, ec);
}

void TempInstall::Write(const std::filesystem::path& relative, const std::string& bytes) const
{
    // Absolute paths are written as given; relative ones go under the install directory, with any
    // parent folders created first.
    const auto path = relative.is_absolute() ? relative : m_install / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

QString TempInstall::Log() const
{
    return platform::FromAnsi(ReadFile(m_install / "downloader.log"));
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A missing file gives an empty string because the stream reads nothing.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Md5Of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

HttpMirror::HttpMirror(const std::filesystem::path& directory, int port)
{
    m_port = port > 0 ? port : FreeLoopbackPort();
    // The log sits next to the served folder and is named by port. http.server writes its request
    // lines to stderr, which the child redirects here.
    m_logFile = directory.parent_path() / ("http-" + std::to_string(m_port) + ".log");
    const std::string portText = std::to_string(m_port);
    const std::string dir = directory.string();
    std::vector<std::string> args = {"python3",   "-u",          "-m", "http.server", portText, "--bind",
                                     "127.0.0.1", "--directory", dir};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parent's pid is taken before fork, so the child can tell whether the parent is already
    // gone.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // The server dies with the test, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, the death signal would never fire, so the child
        // exits instead.
        if (::getppid() != parent)
            ::_exit(1);
        const int log = ::open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(log, 2);
        ::dup2(null, 1);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    // A port of 0 marks a mirror that did not accept connections within 10 s.
    if (m_pid > 0 && !WaitFor([this] { return PortAcceptsConnections(m_port); }, 10000))
        m_port = 0;
}

HttpMirror::~HttpMirror()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string HttpMirror::Base(const std::string& folder) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + folder + "/";
}

std::string HttpMirror::Requests() const
{
    return ReadFile(m_logFile);
}

LoopbackSocket::LoopbackSocket()
{
    // The zeroed address has port 0, so bind lets the kernel choose a free loopback port, which
    // getsockname reads back.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LoopbackSocket::Listen()
{
    return m_port > 0 && ::listen(m_fd, 8) == 0;
}

std::string TestAria2CommandLine(int port, const std::string& extra)
{
    // --stop-with-process ends aria2 when the test process exits, and --max-tries=1 with
    // --retry-wait=0 makes a failed download fail at once.
    return "aria2c --enable-rpc --no-conf --rpc-listen-port=" + std::to_string(port) +
           " --stop-with-process=" + std::to_string(::getpid()) + " --max-tries=1 --retry-wait=0" +
           (extra.empty() ? "" : " " + extra);
}

std::string RpcUrl(int port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/rpc";
}

void StopAria2(int port)
{
    // Whichever process owns the listening port is stopped, whoever started it.
    const auto owner = ListeningProcess::Find(port);
    if (!owner)
        return;
    ::kill(static_cast<pid_t>(owner->pid), SIGTERM);
    // SIGTERM gets 10 s before SIGKILL, then the port has up to 5 s more to close.
    if (!WaitFor([port] { return !PortAcceptsConnections(port); }, 10000))
        ::kill(static_cast<pid_t>(owner->pid), SIGKILL);
    WaitFor([port] { return !PortAcceptsConnections(port); }, 5000);
}

pid_t StartPlainAria2(int port, const std::filesystem::path& directory, const std::string& extra,
                      const std::string& program)
{
    std::vector<std::string> args = platform::SplitCommandLine(TestAria2CommandLine(port, extra));
    // The same options run with another binary named by program.
    args[0] = program;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child exits with 126 when it cannot enter the directory and 127 when exec fails; all
        // of its output is discarded.
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Returns -1 if fork fails or nothing listens on the port within 10 s.
    if (pid < 0 || !WaitFor([port] { return PortAcceptsConnections(port); }, 10000))
        return -1;
    return pid;
}

std::string StoredSecret(const std::filesystem::path& installDir)
{
    std::string token = ReadFile(installDir / ".launcher" / "aria2.secret");
    // Trailing CR and LF are stripped so the token can be sent after "token:" as is.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    return token;
}

platform::Result<XmlRpcValue> Aria2Call(int port, const char* method, std::vector<XmlRpcValue> parameters)
{
    static std::once_flag once;
    // The xmlrpc-c client global setup has to run once per process before any client is created.
    std::call_once(once, [] {
        XmlRpcEnv env;
        xmlrpc_client_setup_global_const(env.Get());
    });
    XmlRpcEnv env;
    XmlRpcValue array = XmlRpcValue::Array(env);
    for (const auto& parameter : parameters)
        array.Append(env, parameter);
    xmlrpc_client* client = nullptr;
    xmlrpc_server_info* server = nullptr;
    xmlrpc_value* answer = nullptr;
    // Each step runs only while no fault is recorded, so the result carries the first fault
    // raised.
    if (!env.Failed())
        xmlrpc_client_create(env.Get(), XMLRPC_CLIENT_NO_FLAGS, "test", "1.0", nullptr, 0, &client);
    if (!env.Failed())
        server = xmlrpc_server_info_new(env.Get(), RpcUrl(port).c_str());
    if (!env.Failed())
        xmlrpc_client_call2(env.Get(), client, server, method, array.Get(), &answer);
    platform::Result<XmlRpcValue> result = env.Failed() ? platform::Result<XmlRpcValue>(env.Fault())
                                                        : platform::Result<XmlRpcValue>(XmlRpcValue(answer));
    if (server)
        xmlrpc_server_info_free(server);
    if (client)
        xmlrpc_client_destroy(client);
    return result;
}

namespace {

std::string StructMember(int port, const char* method, const std::string& secret, const std::string& gid,
                         const std::string& name)
{
    XmlRpcEnv env;
    std::vector<XmlRpcValue> parameters;
    // The aria2 RPC methods take the secret as "token:<secret>" first, then the gid.
    parameters.push_back(XmlRpcValue::String(env, "token:" + secret));
    parameters.push_back(XmlRpcValue::String(env, gid));
    const auto answer = Aria2Call(port, method, std::move(parameters));
    if (!answer)
        return {};
    const XmlRpcValue member = answer.Value().Member(env, name.c_str());
    // A failed call, a missing member or a non-string value all yield an empty string.
    return member ? member.ReadString(env).value_or(std::string()) : std::string();
}

} // namespace

std::string Aria2Option(int port, const std::string& secret, const std::string& gid, const std::string& name)
{
    return StructMember(port, "aria2.getOption", secret, gid, name);
}

std::string Aria2Status(int port, const std::string& secret, const std::string& gid)
{
    return StructMember(port, "aria2.tellStatus", secret, gid, "status");
}

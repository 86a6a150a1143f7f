#include "DownloadTestSupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/client_global.h>

#include "ProcessLifeline.h"
#include "platform/AnsiText.h"

TempInstall::TempInstall()
{
    // aria2 and curl would honour these; everything here stays on loopback.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(name);
    if (!m_root.IsValid())
        return; // Write then writes nothing, and the test fails on what is missing
    m_install = m_root.Path("install");
    std::filesystem::create_directories(m_install / "MiniData");
    m_root.MakeCurrent("install");
}

void TempInstall::Write(const std::filesystem::path& relative, const std::string& bytes) const
{
    m_root.Write(m_install / relative, bytes); // an absolute path is taken as it is
}

QString TempInstall::Log() const
{
    return platform::FromAnsi(ReadFile(m_install / "downloader.log"));
}

std::string ReadFile(const std::filesystem::path& file)
{
    return ScopedInstallDir::ReadFile(file);
}

std::string Md5Of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

HttpMirror::HttpMirror(const std::filesystem::path& directory)
{
    m_port = FreeLoopbackPort();
    m_logFile = directory.parent_path() / ("http-" + std::to_string(m_port) + ".log");
    const std::string port = std::to_string(m_port);
    const std::string dir = directory.string();
    std::vector<std::string> args = {"python3",   "-u",          "-m", "http.server", port, "--bind",
                                     "127.0.0.1", "--directory", dir};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        EndWithParent(parent, SIGTERM);
        const int log = ::open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(log, 2);
        ::dup2(null, 1);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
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

std::string TestAria2CommandLine(int port)
{
    return "aria2c --enable-rpc --no-conf --rpc-listen-port=" + std::to_string(port) +
           " --stop-with-process=" + std::to_string(::getpid()) + " --max-tries=1 --retry-wait=0";
}

std::string RpcUrl(int port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/rpc";
}

void StopAria2(int port)
{
    if (!PortAcceptsConnections(port))
        return;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* answer = xmlrpc_client_call(&env, RpcUrl(port).c_str(), "aria2.forceShutdown", "()");
    if (answer)
        xmlrpc_DECREF(answer);
    xmlrpc_env_clean(&env);
    WaitFor([port] { return !PortAcceptsConnections(port); }, 10000);
}

namespace {

std::string StructMember(int port, const char* method, const std::string& gid, const std::string& name)
{
    std::string value;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* answer = xmlrpc_client_call(&env, RpcUrl(port).c_str(), method, "(s)", gid.c_str());
    if (!env.fault_occurred) {
        xmlrpc_value* member = nullptr;
        xmlrpc_struct_find_value(&env, answer, name.c_str(), &member);
        if (member) {
            const char* text = nullptr;
            xmlrpc_read_string(&env, member, &text);
            if (text) {
                value = text;
                std::free(const_cast<char*>(text));
            }
            xmlrpc_DECREF(member);
        }
        xmlrpc_DECREF(answer);
    }
    xmlrpc_env_clean(&env);
    return value;
}

} // namespace

std::string Aria2Option(int port, const std::string& gid, const std::string& name)
{
    return StructMember(port, "aria2.getOption", gid, name);
}

std::string Aria2Status(int port, const std::string& gid)
{
    return StructMember(port, "aria2.tellStatus", gid, "status");
}

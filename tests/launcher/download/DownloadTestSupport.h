#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Loopback.h"
#include "launcher/download/XmlRpcValue.h"
#include "platform/Result.h"

// A temporary install directory that is the current directory for the test's life.
class TempInstall
{
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::filesystem::path& Root() const { return m_root; }         // holds the install directory
    const std::filesystem::path& Directory() const { return m_install; } // the install directory
    void Write(const std::filesystem::path& relative, const std::string& bytes) const;
    QString Log() const; // downloader.log decoded from GBK

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_root;
    std::filesystem::path m_install;
};

// python3's http.server on 127.0.0.1, serving a directory; 404 for anything absent.
class HttpMirror
{
public:
    // On `port` when given (a mirror that comes back where it was), else on a free one.
    explicit HttpMirror(const std::filesystem::path& directory, int port = 0);
    ~HttpMirror();
    HttpMirror(const HttpMirror&) = delete;
    HttpMirror& operator=(const HttpMirror&) = delete;

    bool Started() const { return m_pid > 0 && m_port > 0; }
    std::string Base(const std::string& folder) const; // "http://127.0.0.1:port/folder/"
    int Port() const { return m_port; }
    std::string Requests() const; // the server's request log so far

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::filesystem::path m_logFile;
};

// A TCP socket bound to a free port on 127.0.0.1, listening once asked to, answering nothing.
class LoopbackSocket
{
public:
    LoopbackSocket();
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Port() const { return m_port; } // 0 when no port could be bound
    bool Listen();

private:
    int m_fd = -1;
    int m_port = 0;
};

// An aria2 command line for tests: its own RPC port, no user configuration, and the test
// process as its life line, so no aria2 outlives the test even if it crashes. `extra` options
// are appended.
std::string TestAria2CommandLine(int port, const std::string& extra = {});
std::string RpcUrl(int port);
// Stops whatever listens on `port` (an aria2 of the test) and waits until the port is closed.
void StopAria2(int port);
// Starts an aria2 the way a test wants it (no secret unless the options give one), with this
// process as its parent, in `directory`; its pid, or -1.
pid_t StartPlainAria2(int port, const std::filesystem::path& directory, const std::string& extra = {},
                      const std::string& program = "aria2c");

// The secret a launcher keeps in `installDir`, empty when there is none.
std::string StoredSecret(const std::filesystem::path& installDir);

// One XML-RPC call to aria2 with exactly `parameters` (a token among them, or none).
platform::Result<XmlRpcValue> Aria2Call(int port, const char* method, std::vector<XmlRpcValue> parameters);
// A string member of aria2.getOption or aria2.tellStatus of `gid`, called with `secret`.
std::string Aria2Option(int port, const std::string& secret, const std::string& gid, const std::string& name);
std::string Aria2Status(int port, const std::string& secret, const std::string& gid);

std::string Md5Of(const std::string& bytes);
std::string ReadFile(const std::filesystem::path& file);

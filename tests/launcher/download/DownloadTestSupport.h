#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Loopback.h"
#include "ScopedInstallDir.h"

// A temporary install directory that is the current directory for the test's life.
class TempInstall
{
public:
    TempInstall();

    const std::filesystem::path& Root() const { return m_root.Path(); }  // holds the install directory
    const std::filesystem::path& Directory() const { return m_install; } // the install directory
    void Write(const std::filesystem::path& relative, const std::string& bytes) const;
    QString Log() const; // downloader.log decoded from GBK

private:
    ScopedInstallDir m_root{"download_test"};
    std::filesystem::path m_install;
};

// python3's http.server on 127.0.0.1, serving a directory; 404 for anything absent.
class HttpMirror
{
public:
    explicit HttpMirror(const std::filesystem::path& directory);
    ~HttpMirror();
    HttpMirror(const HttpMirror&) = delete;
    HttpMirror& operator=(const HttpMirror&) = delete;

    bool Started() const { return m_pid > 0 && m_port > 0; }
    std::string Base(const std::string& folder) const; // "http://127.0.0.1:port/folder/"
    std::string Requests() const;                      // the server's request log so far

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::filesystem::path m_logFile;
};

// An aria2 command line for tests: its own RPC port, no user configuration, and the test
// process as its life line, so no aria2 outlives the test even if it crashes.
std::string TestAria2CommandLine(int port);
std::string RpcUrl(int port);
// Asks aria2 to stop and waits until its port is closed.
void StopAria2(int port);

// Test-side calls to aria2 (through the process's global XML-RPC client).
std::string Aria2Option(int port, const std::string& gid, const std::string& name);
std::string Aria2Status(int port, const std::string& gid);

std::string Md5Of(const std::string& bytes);
std::string ReadFile(const std::filesystem::path& file);

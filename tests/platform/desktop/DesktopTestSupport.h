#pragma once

#include <string>

#include <sys/types.h>

#include "ProcessLifeline.h"

// A private X server for the test, and windows on it that look like other programs' windows.
class XServer
{
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Ready() const { return m_display != nullptr; }
    const std::string& Name() const { return m_name; }
    // The title in _NET_WM_NAME (UTF-8) or else in WM_NAME; `pid` in _NET_WM_PID when above 0.
    unsigned long CreateWindow(const std::string& utf8Title, long pid, bool netWmName);
    void Destroy(unsigned long window);

private:
    pid_t m_pid = -1;
    std::string m_name;
    void* m_display = nullptr;
};

/*
 * Runs a private Xvfb server for the desktop tests and makes bare windows on it that carry the
 * title and pid properties window lookups read. The constructor learns the display number through
 * -displayfd and opens a connection. Ready stays false if either step fails. The destructor closes
 * the connection, then terminates the server and reaps it.
 */
#include "DesktopTestSupport.h"

#include <csignal>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The header keeps the Display as void* so it needs no Xlib include, and this casts it back.
Display* AsDisplay(void* display)
{
    return static_cast<Display*>(display);
}

} // namespace

XServer::XServer()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    // With -displayfd, Xvfb picks a free display and writes its number and a newline to the
    // inherited write end of the pipe.
    m_pid = SpawnChild(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (number.empty())
        return;
    m_name = ":" + number;
    m_display = XOpenDisplay(m_name.c_str());
}

XServer::~XServer()
{
    if (m_display)
        XCloseDisplay(AsDisplay(m_display));
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

unsigned long XServer::CreateWindow(const std::string& utf8Title, long pid, bool netWmName)
{
    Display* display = AsDisplay(m_display);
    // A 10x10 window at the root's origin; only its properties matter to the tests.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    if (netWmName) {
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8Title.data()),
                        static_cast<int>(utf8Title.size()));
    } else {
        XStoreName(display, window, utf8Title.c_str());
    }
    if (pid > 0) {
        // Xlib takes format-32 property data as an array of long, so the pid is copied into a
        // long.
        const long value = pid;
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XMapWindow(display, window);
    // XSync returns once the server has processed the requests, so a lookup from another
    // connection right afterwards sees the window.
    XSync(display, False);
    return window;
}

void XServer::Destroy(unsigned long window)
{
    XDestroyWindow(AsDisplay(m_display), window);
    XSync(AsDisplay(m_display), False);
}

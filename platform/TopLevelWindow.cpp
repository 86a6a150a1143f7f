/*
 * Finds a top-level X11 window by its exact title and reports the process id the window names, and
 * ends a process by id with SIGKILL. FindTopLevelWindow opens one display connection for the whole
 * search, walks each screen's candidate windows in order and stops at the first title match. The
 * helpers read _NET_WM_NAME, WM_NAME, _NET_WM_PID and _NET_CLIENT_LIST. While the connection is
 * open, X errors go to a process-wide handler that ignores them.
 */
#include "TopLevelWindow.h"

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

namespace platform {
namespace {

// Windows may vanish while we walk the tree; Xlib's default handler would end the process.
int IgnoreXError(Display*, XErrorEvent*)
{
    // Returning 0 discards the error, so the search carries on past a window that has gone.
    return 0;
}

// Owns the display connection of one search and keeps IgnoreXError installed for its lifetime,
// restoring the earlier handler when it ends.
class DisplayConnection
{
public:
    DisplayConnection() : m_display(XOpenDisplay(nullptr))
    {
        if (m_display)
            m_previous = XSetErrorHandler(IgnoreXError);
    }
    ~DisplayConnection()
    {
        if (!m_display)
            return;
        // XSync first, so errors still queued for this connection reach IgnoreXError before the
        // earlier handler is put back.
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
        XCloseDisplay(m_display);
    }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    Display* get() const { return m_display; }

private:
    Display* m_display;
    XErrorHandler m_previous = nullptr;
};

// Reads a property as raw items; empty when absent or of another format.
std::vector<unsigned char> ReadProperty(Display* display, Window window, Atom property, Atom type, int format,
                                        unsigned long* itemCount)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> result;
    *itemCount = 0;
    // The length is counted in 32-bit units, so at most 1 << 20 of them are read and a longer
    // property is cut there; False leaves the property in place.
    if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &actualType, &actualFormat,
                           &count, &remaining, &data) != Success)
        return result;
    // A property of another type can still come back with data, so both the actual type and the
    // format are checked.
    if (data && actualType == type && actualFormat == format) {
        // Xlib hands 32-bit items back as longs.
        const size_t itemSize = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        result.assign(data, data + count * itemSize);
        *itemCount = count;
    }
    if (data)
        XFree(data);
    return result;
}

std::string WindowTitle(Display* display, Window window)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    unsigned long count = 0;
    const auto utf8 = ReadProperty(display, window, netWmName, utf8String, 8, &count);
    // An empty _NET_WM_NAME counts as absent and falls back to WM_NAME.
    if (count > 0)
        return std::string(utf8.begin(), utf8.end());

    XTextProperty property{};
    if (!XGetWMName(display, window, &property) || !property.value)
        return {};
    std::string title;
    char** list = nullptr;
    int listCount = 0;
    // Success or above means converted, a positive value counting characters that could not be;
    // only the first string of the list is taken as the title.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &listCount) >= Success && list) {
        if (listCount > 0 && list[0])
            title = list[0];
        XFreeStringList(list);
    }
    XFree(property.value);
    return title;
}

long WindowProcess(Display* display, Window window)
{
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    unsigned long count = 0;
    const auto data = ReadProperty(display, window, netWmPid, XA_CARDINAL, 32, &count);
    if (count == 0)
        return 0;
    long pid = 0;
    // The first long of the bytes, as ReadProperty keeps format-32 items as longs.
    std::memcpy(&pid, data.data(), sizeof pid);
    return pid;
}

std::vector<Window> Children(Display* display, Window parent)
{
    Window root = 0;
    Window parentOut = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    // XQueryTree returns zero on failure, for instance for a window that has gone; the vector then
    // stays empty.
    if (XQueryTree(display, parent, &root, &parentOut, &children, &count) && children) {
        result.assign(children, children + count);
        XFree(children);
    }
    return result;
}

// Top-level candidates: the window manager's client list when there is one; otherwise the
// root's children and, for reparenting window managers, their children.
std::vector<Window> Candidates(Display* display, Window root)
{
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    unsigned long count = 0;
    const auto data = ReadProperty(display, root, clientList, XA_WINDOW, 32, &count);
    std::vector<Window> result;
    // A missing or empty client list falls back to the window tree.
    if (count > 0) {
        for (unsigned long i = 0; i < count; ++i) {
            long value = 0;
            // Item i starts at i * sizeof(long), since Xlib delivers format-32 items as longs.
            std::memcpy(&value, data.data() + i * sizeof(long), sizeof value);
            result.push_back(static_cast<Window>(value));
        }
        return result;
    }
    // Only two levels are gathered: the root's children and their direct children, where a
    // reparenting window manager places a client inside its frame.
    for (Window child : Children(display, root)) {
        result.push_back(child);
        for (Window grandChild : Children(display, child))
            result.push_back(grandChild);
    }
    return result;
}

} // namespace

WindowLookup FindTopLevelWindow(std::string_view utf8Title)
{
    WindowLookup lookup;
    DisplayConnection connection;
    Display* display = connection.get();
    if (!display)
        return lookup;
    // Screens are searched in order and the first match wins; a matching window without
    // _NET_WM_PID is still found, with processId 0.
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        for (Window window : Candidates(display, RootWindow(display, screen))) {
            if (WindowTitle(display, window) == utf8Title) {
                lookup.found = true;
                lookup.processId = WindowProcess(display, window);
                return lookup;
            }
        }
    }
    return lookup;
}

bool TerminateProcessById(long processId)
{
    if (processId <= 0)
        return false;
    // Ids of 0 or below are refused first because kill treats them as process groups; kill fails
    // when the process is gone or may not be signalled.
    return ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

} // namespace platform

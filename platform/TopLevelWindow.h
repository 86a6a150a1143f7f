#pragma once

#include <string_view>

namespace platform {

struct WindowLookup
{
    bool found = false;
    long processId = 0; // 0 when the window does not name its process
};

// Looks for a top-level window whose title is exactly `utf8Title` (any class). On X11 the
// window manager's client list is searched, else the window tree; without a display nothing
// is found.
WindowLookup FindTopLevelWindow(std::string_view utf8Title);

// Ends a process at once, like an unconditional terminate. False when it cannot be signalled.
bool TerminateProcessById(long processId);

} // namespace platform

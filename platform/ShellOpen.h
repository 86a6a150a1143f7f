#pragma once

#include <string_view>

namespace platform {

// "Open" through the shell, without waiting and with no console: an address (scheme://...)
// goes to the desktop's opener (xdg-open); a file that is a native program is run; a
// Windows ".exe" runs through Wine when Wine is installed, else the file of the same name
// without ".exe" is run when it exists; any other existing file goes to xdg-open.
// Relative names are taken from the current directory. False when nothing could be started.
bool ShellOpen(std::string_view file);

} // namespace platform

/*
 * Maps Windows-style relative paths to native ones and finds the directory of the running program.
 */
#include "Paths.h"

#include <string>

namespace platform {

std::filesystem::path NativePath(std::string_view windowsStylePath)
{
    std::string text(windowsStylePath);
    if constexpr (std::filesystem::path::preferred_separator != '\\') {
        for (char& c : text) {
            if (c == '\\')
                c = '/';
        }
    }
    // Normalizing drops "." parts, so ".\\Bin\\x.exe" becomes "Bin/x.exe".
    return std::filesystem::path(text).lexically_normal();
}

std::filesystem::path ProgramDirectory()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self.parent_path();
    // Falls back to the current directory when the link cannot be read, and to an empty path if
    // that fails too.
    return std::filesystem::current_path(ec);
}

} // namespace platform

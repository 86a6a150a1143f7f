#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// The system's relative paths are written Windows-style (".\\Bin\\Bin\\Release\\x.exe");
// this is the one place that maps them to the platform's separator.
std::filesystem::path NativePath(std::string_view windowsStylePath);

// The directory of the running program file.
std::filesystem::path ProgramDirectory();

} // namespace platform

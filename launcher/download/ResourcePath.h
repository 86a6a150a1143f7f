#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// A core resource's place in the install directory: the target directory and the resource
// name (both GBK bytes from the list files, Windows separators allowed) joined directly, as
// a relative path that stays inside the install directory. Empty for an absolute path or
// one that climbs out with "..".
std::optional<std::filesystem::path> InstallRelativePath(std::string_view targetDir,
                                                         std::string_view resourceName);

// GBK bytes as a file system name (UTF-8 on this platform).
std::filesystem::path AnsiToFsPath(std::string_view ansiPath);

#pragma once

#include <filesystem>
#include <string>

// The MD5 of a file's whole content as 32 lowercase hexadecimal digits. A file that cannot be
// opened or read counts as empty input, so it never matches a listed digest of real content.
std::string FileMd5Hex(const std::filesystem::path& file);

#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The two MiniData files. Texts stay GBK bytes; a "\r" before a line feed is dropped.

// Key lines contain "@"; the key is the line without its first and last character and the
// next line, whatever it holds, is its value. The first value of a key stays. False when the
// file cannot be opened.
bool ReadMiniResourcePath(const std::filesystem::path& file, std::map<std::string, std::string>& table);

// The resource lines after two header lines, including the line that ends the file (empty when
// the file ends with a line break). A line longer than the format's 259 characters is kept in
// the count as an empty line, so it is skipped. False when the file cannot be opened.
bool ReadCoreResourceList(const std::filesystem::path& file, std::vector<std::string>& lines);

// Every stretch that ends at a separator (one is added at the end) is a field, empty ones too.
std::vector<std::string> SplitFields(std::string_view line, char separator);

inline constexpr size_t kMaxResourceLineLength = 259;

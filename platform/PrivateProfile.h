#pragma once

#include <string>
#include <string_view>

namespace platform {

// Windows private-profile semantics on any platform. Values are raw bytes in the ANSI
// code page (GBK) and are never re-encoded. Section and key names match without regard
// to ASCII case; blanks around names and values are dropped. A missing file, section or
// key yields `defaultValue` (its trailing blanks dropped). One pair of matching double or
// single quotes around a value is dropped, as Windows does. A value is cut to 259 bytes, as a
// 260-byte buffer would, never inside a double-byte character. Relative names are taken from
// the current directory. Only the first section of a name is consulted; ';' starts a comment line.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& fileName);

// Creates the file, section or key as needed; otherwise replaces only that value and leaves
// every other byte of the file as it was (new lines use the file's line ends, CR LF for a new
// file). The file is replaced atomically. Returns false when the file cannot be written, or
// when what is written would not read back: a line break anywhere, an empty key, a key with
// '=' or starting with ';' or '[', a section name with ']'.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& fileName);

} // namespace platform

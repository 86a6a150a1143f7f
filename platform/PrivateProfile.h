#pragma once

#include <string>
#include <string_view>

namespace platform {

// Windows private-profile semantics on any platform. Values are raw bytes in the ANSI
// code page (GBK) and are never re-encoded; a file in UTF-16LE with its byte-order mark is read
// as Windows reads it and stays UTF-16LE when written. Section and key names match without
// regard to case; blanks around names and values are dropped. A line ends at CR, LF or CR LF; a
// line without '=' is no key; lines before the first header belong to the section whose name is
// empty (unless a "[]" header exists). A NUL ends a value. A missing or unreadable file (also a
// directory or a FIFO), section or key yields `defaultValue` (its trailing blanks dropped). The
// value or default is cut to 259 bytes, as a 260-byte buffer would, never inside a double-byte
// character; then one pair of matching quotes around what is left is dropped (double or single
// around a value, double around a default). A section name ends at the first ']' that is not the
// second byte of a character. Relative names are taken from the current directory. Only the
// first section of a name is consulted; ';' starts a comment line.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& fileName);

// Creates the file, section or key as needed; otherwise replaces only that value and leaves
// every other byte of the file as it was (new lines use the file's line ends, CR LF for a new
// file). The file is replaced atomically. Returns false when the file cannot be read or written
// (a directory or a FIFO in its place is left alone), or when what is written would not read
// back: a line break or NUL anywhere, an empty key, a key with '=' or starting with ';' or '[', a
// section name with a ']' of its own, or for a UTF-16 file a text it cannot hold.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& fileName);

} // namespace platform

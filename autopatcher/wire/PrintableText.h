#pragma once

#include <string>
#include <string_view>

namespace autopatcher {

// Text from a server as it may be shown or printed: control characters (bytes below 0x20, and
// 0x7F) become visible escapes such as \n, \r, \t and \x1b, so that a server can neither forge
// lines nor send terminal commands. Every other byte stays, so GBK text is kept as it is: its
// trail bytes are never control characters.
std::string PrintableText(std::string_view text);

} // namespace autopatcher

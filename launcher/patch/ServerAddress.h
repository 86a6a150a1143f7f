#pragma once

#include <string>
#include <string_view>

// The update server's address in dotted IPv4 form: `hostName` looked up as it stands (a dotted
// address comes back unchanged); "127.0.0.1" when the lookup yields nothing.
std::string ResolveUpdateServer(std::string_view hostName);

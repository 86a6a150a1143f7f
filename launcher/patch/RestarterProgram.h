#pragma once

#include <filesystem>

// The restarter to hand a restart command file to: the one beside the launcher, in the install
// directory, first; otherwise the usual program search. Empty when there is none.
std::filesystem::path FindRestarter(const std::filesystem::path& installDirectory);

#pragma once

#include <filesystem>
#include <string>

// What the player reads when a settings file could not be written: the file, the reason in
// words (from the system's error number, 0 when none is known) and the way on. UTF-8.
std::string SaveFailureText(const std::filesystem::path& file, int error);

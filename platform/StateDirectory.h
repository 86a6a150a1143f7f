#pragma once

#include <filesystem>

#include "platform/Result.h"

namespace platform {

// The state directory's name inside the install folder. Patching never writes there nor lists
// it, and publishing leaves it out of a tree.
inline constexpr const char* kStateDirectoryName = ".launcher";

// The install folder's own state directory, "<install>/.launcher": lock files and secrets of the
// launcher live there, so that every process working on the same folder finds the same ones
// whatever its environment. Created owner-only (0700) on first use; a wider mode is narrowed.
// Refused when something else stands in its place (a file, a symbolic link) or it belongs to
// another user.
Result<std::filesystem::path> StateDirectory(const std::filesystem::path& installDir);

} // namespace platform

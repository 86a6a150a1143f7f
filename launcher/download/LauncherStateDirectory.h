#pragma once

#include <filesystem>

#include "platform/Result.h"

// The install folder's own state directory, "<installDir>/.launcher", made on first use and
// readable by this user only (0700): aria2's secret lives there. An error when it cannot be
// made, is not a directory, or belongs to another user.
platform::Result<std::filesystem::path> LauncherStateDirectory(const std::filesystem::path& installDir);

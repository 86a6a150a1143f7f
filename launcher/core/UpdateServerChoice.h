#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

class LauncherConfig;

// The selectable update servers of the settings dialog, as stored in `Launcher.ini`.
struct UpdateServerList
{
    std::vector<std::string> names; // ServerName_1 .. ServerName_N in order; empty names kept
    int selected = -1;              // 0-based entry to preselect; -1 when none is chosen
};

// A count beyond this is taken as this: a stray huge number would otherwise read the file
// that many times and fill the list without end.
constexpr int kMaxUpdateServers = 1000;

// The list with the stored choice, for filling the settings dialog.
UpdateServerList LoadUpdateServerList(const LauncherConfig& config);

// Stores the first position whose name equals `name` byte for byte. Returns that position, or
// 0 when no name matched (then nothing is written and the old choice stays); an error, in words
// for the player, when the file could not be written.
platform::Result<int> StoreUpdateServerChoice(const LauncherConfig& config, std::string_view name);

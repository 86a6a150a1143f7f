/*
 * Reads the update-server names from the launcher configuration and writes the chosen one's
 * 1-based position back; both functions clamp the count the same way, so they walk the same
 * positions.
 */
#include "UpdateServerChoice.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "LauncherConfig.h"
#include "SaveFailure.h"

namespace {

int ServerCount(const LauncherConfig& config)
{
    return std::clamp(config.PatchServerCount(), 0, kMaxUpdateServers);
}

} // namespace

UpdateServerList LoadUpdateServerList(const LauncherConfig& config)
{
    UpdateServerList list;
    const int count = ServerCount(config);
    const int index = config.UpdateServerIndex();
    for (int position = 1; position <= count; ++position)
        list.names.push_back(config.ServerName(position));
    // The stored index is 1-based; out of range, 0 included, leaves selected at -1. Example: index
    // 3 of 5 preselects entry 2.
    if (index >= 1 && index <= count)
        list.selected = index - 1;
    return list;
}

platform::Result<int> StoreUpdateServerChoice(const LauncherConfig& config, std::string_view name)
{
    const int count = ServerCount(config);
    for (int position = 1; position <= count; ++position) {
        if (config.ServerName(position) == name) {
            // Cleared first, so a failed store that sets no error reports 0, no reason known.
            errno = 0;
            if (!config.StoreUpdateServerIndex(position))
                return platform::Fail(
                    SaveFailureText(std::filesystem::absolute(config.FileName()).lexically_normal(), errno),
                    errno);
            return position;
        }
    }
    return 0;
}

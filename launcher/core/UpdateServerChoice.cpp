#include "UpdateServerChoice.h"

#include <algorithm>

#include "LauncherConfig.h"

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
    if (index >= 1 && index <= count)
        list.selected = index - 1;
    return list;
}

int StoreUpdateServerChoice(const LauncherConfig& config, std::string_view name)
{
    const int count = ServerCount(config);
    for (int position = 1; position <= count; ++position) {
        if (config.ServerName(position) == name) {
            config.StoreUpdateServerIndex(position);
            return position;
        }
    }
    return 0;
}

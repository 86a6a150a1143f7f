/*
 * Reads and stores the player's update server choice in Launcher.ini in the current directory.
 * Fill lists ServerName_1 up to ServerName_count and turns the 1-based UPDATESERVER_INDEX into a
 * 0-based selection. Save looks up the shown name and writes its 1-based number back.
 */
#include "launcher/game/UpdateServerChoice.h"

#include <string>

#include "platform/AnsiText.h"
#include "platform/PrivateProfile.h"

namespace {

const std::string kLauncherIni = "./Launcher.ini";

// A corrupt count must not make the dialog read billions of keys.
constexpr int kMaxServers = 256;

int PatchServerCount()
{
    const int count = platform::Atoi(platform::GetPrivateProfileString("Launcher", "PatchServerCount", "", kLauncherIni));
    return count > kMaxServers ? kMaxServers : count;
}

std::string ServerName(int n)
{
    return platform::GetPrivateProfileString("Launcher", "ServerName_" + std::to_string(n), "", kLauncherIni);
}

} // namespace

UpdateServerChoice::List UpdateServerChoice::Fill()
{
    List list;
    const int count = PatchServerCount();
    const int index = platform::Atoi(platform::GetPrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "", kLauncherIni));
    for (int n = 1; n <= count; ++n)
        list.names.push_back(ServerName(n));
    // An index outside 1..count means no server: with count 3, index 3 selects entry 2, while
    // index 4 gives -1 and the red label.
    list.noServer = index < 1 || index > count;
    list.selected = list.noServer ? -1 : index - 1;
    return list;
}

UpdateServerChoice::SaveResult UpdateServerChoice::Save(const std::string& shownName)
{
    const int count = PatchServerCount();
    if (shownName.empty())
        return SaveResult::NoChoice;
    for (int n = 1; n <= count; ++n) {
        // Names are compared as raw bytes; when names repeat, the lowest number wins.
        if (ServerName(n) == shownName) {
            platform::WritePrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", std::to_string(n), kLauncherIni);
            return SaveResult::Saved;
        }
    }
    return SaveResult::NotFound;
}

/*
 * Looks for the restarter by its path inside the install directory, then by bare name; when both
 * searches fail the result is an empty path.
 */
#include "RestarterProgram.h"

#include "autopatcher/client/RestartScript.h"
#include "platform/Process.h"

std::filesystem::path FindRestarter(const std::filesystem::path& installDirectory)
{
    const char* name = autopatcher::RestartScript::kRestarterProgram;
    std::filesystem::path found = platform::FindProgram((installDirectory / name).string());
    if (found.empty())
        found = platform::FindProgram(name);
    return found;
}

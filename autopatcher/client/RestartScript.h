#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The restart command file for files that were in use: after a pause, each staged
// "<path>.patched.tmp" replaces its file with one "mv -f" (a rename), then the restart program
// runs and the file deletes itself. Lines other than the '#' commands go to /bin/sh, so every
// path is single-quoted and both sides of each move are absolute. A Windows build writes a
// "del /q" and "rename" pair instead, since rename cannot replace a file there.
class RestartScript
{
public:
    // Written into the install folder; the restarter is started there with this bare name.
    static constexpr const char* kCommandFileName = "autopatcherRestart.txt";
    // The restarter's file as the build names it on this platform: the launcher looks for this
    // name beside itself, and a command file names it on its create-process line.
#ifdef _WIN32
    static constexpr const char* kRestarterProgram = "Swaplet.exe";
#else
    static constexpr const char* kRestarterProgram = "Swaplet";
#endif

    void AddStaged(const std::string& absolutePath);
    bool Empty() const
    {
        return m_staged.empty();
    }
    const std::vector<std::string>& Staged() const
    {
        return m_staged;
    }

    std::string Text(const std::string& restartProgram) const;
    // Writes the whole file beside its final name and renames it into place.
    platform::Status Write(const std::string& path, const std::string& restartProgram) const;

    // One shell word holding `text` exactly.
    static std::string Quote(std::string_view text);
    // Whether `program` can stand inside the double quotes of the create-process line.
    static bool IsSafeProgram(std::string_view program);

private:
    std::vector<std::string> m_staged;
};

} // namespace autopatcher

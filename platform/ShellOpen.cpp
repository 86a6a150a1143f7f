/*
 * Decides how to open a name on a POSIX desktop and starts the chosen program detached, in a new
 * session with its output discarded, through StartProcess. ShellOpen first checks for an address,
 * then resolves the name against the current directory, then picks Wine, a native program or
 * xdg-open.
 */
#include "ShellOpen.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "Paths.h"
#include "Process.h"

namespace platform {
namespace {

// A scheme of at least two letters, digits, '+', '-' or '.' before the first colon makes an
// address; the two-character minimum keeps "C:\dir" out, and "mailto:x" counts without "//".
bool IsAddress(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2)
        return false;
    for (char c : text.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool EndsWithExe(std::string_view name)
{
    if (name.size() < 4)
        return false;
    // Lowered before the comparison, so "SETUP.EXE" matches too.
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

bool IsRegularExecutable(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool Start(const std::vector<std::string>& argv)
{
    StartOptions options;
    options.newSession = true;
    options.discardOutput = true;
    return StartProcess(argv, options);
}

} // namespace

bool ShellOpen(std::string_view file)
{
    if (file.empty())
        return false;
    if (IsAddress(file))
        return Start({"xdg-open", std::string(file)});

    std::error_code ec;
    std::filesystem::path path = NativePath(file);
    // On failure current_path yields an empty path and sets ec, which leaves the name relative.
    if (path.is_relative())
        path = std::filesystem::current_path(ec) / path;

    if (EndsWithExe(file)) {
        const auto wine = FindProgram("wine");
        if (!wine.empty() && std::filesystem::is_regular_file(path, ec))
            return Start({wine.string(), path.string()});
        // replace_extension() with no argument drops the extension: "/opt/app/Tool.exe" becomes
        // "/opt/app/Tool".
        auto native = path;
        native.replace_extension();
        if (IsRegularExecutable(native))
            return Start({native.string()});
        return false;
    }
    if (IsRegularExecutable(path))
        return Start({path.string()});
    // The error_code overload reports an error as false, so a path that cannot be checked counts
    // as missing.
    if (std::filesystem::exists(path, ec))
        return Start({"xdg-open", path.string()});
    return false;
}

} // namespace platform

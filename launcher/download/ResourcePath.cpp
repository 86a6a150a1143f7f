#include "ResourcePath.h"

#include <QString>
#include <string>

#include "platform/AnsiText.h"
#include "platform/Paths.h"

std::filesystem::path AnsiToFsPath(std::string_view ansiPath)
{
    const QByteArray utf8 = platform::FromAnsi(ansiPath).toUtf8();
    return platform::NativePath(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

std::optional<std::filesystem::path> InstallRelativePath(std::string_view targetDir,
                                                         std::string_view resourceName)
{
    std::string joined(targetDir);
    joined.append(resourceName);
    // A drive letter or a leading separator makes the name absolute on Windows; refuse both
    // here too, so that a list written for Windows cannot reach outside on any platform.
    if (joined.empty() || joined[0] == '/' || joined[0] == '\\' || (joined.size() > 1 && joined[1] == ':'))
        return std::nullopt;
    const auto path = AnsiToFsPath(joined).lexically_normal();
    if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return std::nullopt;
    const auto first = *path.begin();
    if (first == "..")
        return std::nullopt;
    if (path == ".")
        return std::nullopt;
    return path;
}

/*
 * Reads and writes Launcher.ini through the private-profile helpers, going back to the file for
 * every value. Each accessor picks a section, key and default and hands them to Read; the numeric
 * ones pass the text through Atoi. ReadProblem checks the file up front so the caller can explain
 * why every value is its default. StoreUpdateServerIndex is the one writer.
 */
#include "LauncherConfig.h"

#include <filesystem>
#include <fstream>

#include "platform/AnsiText.h"
#include "platform/PrivateProfile.h"

LauncherConfig::LauncherConfig(std::string fileName) : m_fileName(std::move(fileName)) {}

std::string LauncherConfig::AbsoluteFileName()
{
    std::error_code ec;
    // A failed current-directory lookup yields an empty path, so the result is then just
    // "Launcher.ini".
    return (std::filesystem::current_path(ec) / kBaseName).string();
}

QString LauncherConfig::ReadProblem() const
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(m_fileName, ec);
    // With an error code, a missing file is reported as not_found instead of throwing.
    if (status.type() == std::filesystem::file_type::not_found)
        return QStringLiteral("找不到配置文件Launcher.ini,请从游戏安装目录运行启动器,或重新安装Orvanna");
    // A directory, a special file, a status error or a file that will not open for reading all
    // count as unreadable.
    if (status.type() != std::filesystem::file_type::regular || !std::ifstream(m_fileName, std::ios::binary))
        return QStringLiteral("无法读取配置文件Launcher.ini,请检查它的访问权限");
    return {};
}

std::string LauncherConfig::Read(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const
{
    return platform::GetPrivateProfileString(section, key, defaultValue, m_fileName);
}

std::string LauncherConfig::UpdateServerIP() const
{
    return Read(kPatcher, kUpdateServerIP, kDefaultUpdateServerIP);
}

std::string LauncherConfig::UpdateServerPortText() const
{
    return Read(kPatcher, kUpdateServerPort, kDefaultUpdateServerPort);
}

int LauncherConfig::UpdateServerPort() const
{
    // Text that is not a number gives port 0.
    return platform::Atoi(UpdateServerPortText());
}

std::string LauncherConfig::Version() const
{
    return Read(kPatcher, kVersion, kDefaultVersion);
}

QString LauncherConfig::VersionText() const
{
    return platform::FromAnsi(Version());
}

std::string LauncherConfig::AdUrl() const
{
    return Read(kPatcher, kAdUrl, kDefaultAdUrl);
}

std::string LauncherConfig::RegistUrl() const
{
    return Read(kPatcher, kRegistUrl, kDefaultRegistUrl);
}

int LauncherConfig::PatchServerCount() const
{
    // No default: a missing key reads as empty and so gives 0.
    return platform::Atoi(Read(kLauncher, kPatchServerCount));
}

std::string LauncherConfig::ServerName(int position) const
{
    // Position 3 reads key ServerName_3; a missing name comes back empty.
    return Read(kLauncher, kServerNamePrefix + std::to_string(position));
}

std::string LauncherConfig::GameClient() const
{
    return Read(kLauncher, kGameClient);
}

int LauncherConfig::UpdateServerIndex() const
{
    return platform::Atoi(Read(kServerDefault, kUpdateServerIndex));
}

bool LauncherConfig::StoreUpdateServerIndex(int position) const
{
    // Stored as decimal text; the result tells whether the write succeeded.
    return platform::WritePrivateProfileString(kServerDefault, kUpdateServerIndex, std::to_string(position),
                                               m_fileName);
}

#include "launcher/game/GameLaunch.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <system_error>

#include "launcher/core/LauncherConfig.h"
#include "platform/Paths.h"

namespace {

bool EndsWithExe(const std::filesystem::path& program)
{
    return QString::fromStdString(program.extension().string())
               .compare(QStringLiteral(".exe"), Qt::CaseInsensitive) == 0;
}

} // namespace

void GameLaunch::LoadLaunchSettings(std::string_view fileName)
{
    std::error_code ec;
    const std::filesystem::path settingsFile =
        std::filesystem::current_path(ec) / std::filesystem::path(fileName);
    m_gameClient = LauncherConfig(settingsFile.string()).GameClient();
}

std::optional<GameLaunch::Target> GameLaunch::ResolveClient(const std::filesystem::path& currentDirectory,
                                                            std::string_view clientPath)
{
    // Leading separators are skipped: the client path is always relative to the current directory.
    while (!clientPath.empty() && (clientPath.front() == '\\' || clientPath.front() == '/'))
        clientPath.remove_prefix(1);
    const std::filesystem::path relative = platform::NativePath(clientPath);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return std::nullopt;

    Target target;
    target.program = currentDirectory / relative;
    const size_t lastBackslash = clientPath.rfind('\\');
    target.workingDirectory =
        lastBackslash == std::string_view::npos
            ? currentDirectory
            : currentDirectory / platform::NativePath(clientPath.substr(0, lastBackslash));
    return target;
}

bool GameLaunch::LaunchGame() const
{
    std::error_code ec;
    const std::filesystem::path currentDirectory = std::filesystem::current_path(ec);
    if (ec)
        return false;
    const std::optional<Target> target = ResolveClient(currentDirectory, m_gameClient);
    if (!target || !std::filesystem::is_regular_file(target->program, ec))
        return false;

    QString program = QString::fromStdString(target->program.string());
    QStringList arguments{
        QString::fromLatin1(kLaunchArgument.data(), static_cast<qsizetype>(kLaunchArgument.size()))};
    if (EndsWithExe(target->program)) {
        // Without Wine, a native build of the client may stand beside it without the ending.
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        std::filesystem::path native = target->program;
        native.replace_extension();
        if (!wine.isEmpty()) {
            arguments.prepend(program);
            program = wine;
        } else if (std::filesystem::is_regular_file(native, ec)) {
            program = QString::fromStdString(native.string());
        }
    }
    return QProcess::startDetached(program, arguments,
                                   QString::fromStdString(target->workingDirectory.string()));
}

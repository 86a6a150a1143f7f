#include "launcher/game/GameLaunch.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <system_error>

#include "launcher/core/LauncherConfig.h"
#include "platform/Paths.h"

namespace {

GameLaunch* g_instance = nullptr;

bool EndsWithExe(const std::filesystem::path& program)
{
    return QString::fromStdString(program.extension().string())
               .compare(QStringLiteral(".exe"), Qt::CaseInsensitive) == 0;
}

} // namespace

GameLaunch::GameLaunch()
{
    g_instance = this;
}

GameLaunch::~GameLaunch()
{
    if (g_instance == this)
        g_instance = nullptr;
}

GameLaunch* GameLaunch::Instance()
{
    return g_instance;
}

bool GameLaunch::LoadLaunchSettings(QWidget* owner, std::string_view fileName)
{
    m_owner = owner;
    std::error_code ec;
    m_settingsFile = std::filesystem::current_path(ec) / std::filesystem::path(fileName);
    const LauncherConfig config(m_settingsFile.string());
    m_helpUrl = config.HelpURL();
    m_gameClient = config.GameClient();
    m_gameConfig = config.GameConfig();
    m_gameResources = config.GameResources();
    return true;
}

std::optional<GameLaunch::Target> GameLaunch::ResolveClient(const std::filesystem::path& currentDirectory,
                                                            std::string_view clientPath)
{
    // Appending skips leading separators, as the Windows path-append rule does.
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

/*
 * Resolves and starts the game client named in the launcher's settings file. LoadLaunchSettings
 * stores the Windows-style client path once. LaunchGame resolves it against the current directory
 * through ResolveClient, checks the file, picks Wine, a native build or the file itself, and
 * starts it detached. Each refusal comes back as a failed Status whose message, written for the
 * player, names the client.
 */
#include "launcher/game/GameLaunch.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <system_error>

#include <unistd.h>

#include "launcher/core/LauncherConfig.h"
#include "platform/AnsiText.h"
#include "platform/Paths.h"

namespace {

// The check ignores case, so ".EXE" and ".Exe" also count.
bool EndsWithExe(const std::filesystem::path& program)
{
    return QString::fromStdString(program.extension().string())
               .compare(QStringLiteral(".exe"), Qt::CaseInsensitive) == 0;
}

} // namespace

void GameLaunch::LoadLaunchSettings(std::string_view fileName)
{
    std::error_code ec;
    // A failed current_path gives an empty directory, so the file name is then used as a relative
    // path.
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
    // Empty paths, absolute paths and paths whose first component is ".." give no target.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return std::nullopt;

    Target target;
    target.program = currentDirectory / relative;
    // Only a backslash splits off the working directory: "Bin\\Game.exe" gets the working
    // directory <dir>/Bin, while "Bin/Game.exe" runs in <dir> itself.
    const size_t lastBackslash = clientPath.rfind('\\');
    target.workingDirectory =
        lastBackslash == std::string_view::npos
            ? currentDirectory
            : currentDirectory / platform::NativePath(clientPath.substr(0, lastBackslash));
    return target;
}

platform::Status GameLaunch::LaunchGame() const
{
    const QString client = platform::FromAnsi(m_gameClient);
    const auto refuse = [&client](const QString& why) {
        return platform::Fail(QStringLiteral("无法启动游戏客户端 %1:\n%2").arg(client, why).toStdString());
    };
    // An unset client is reported without the client name, since there is none to show.
    if (m_gameClient.empty())
        return platform::Fail(
            QStringLiteral("无法启动游戏:Launcher.ini中没有设置游戏客户端(GameClient)。").toStdString());
    std::error_code ec;
    const std::filesystem::path currentDirectory = std::filesystem::current_path(ec);
    if (ec)
        return refuse(QStringLiteral("找不到游戏安装目录。"));
    const std::optional<Target> target = ResolveClient(currentDirectory, m_gameClient);
    if (!target)
        return refuse(QStringLiteral("它不在游戏安装目录中。"));
    if (!std::filesystem::exists(target->program, ec))
        return refuse(QStringLiteral("文件不存在。"));
    if (!std::filesystem::is_regular_file(target->program, ec))
        return refuse(QStringLiteral("这不是一个程序文件。"));

    QString program = QString::fromStdString(target->program.string());
    QStringList arguments{
        QString::fromLatin1(kLaunchArgument.data(), static_cast<qsizetype>(kLaunchArgument.size()))};
    // Example: for Bin\\Game.exe with Wine found, the command is wine with <dir>/Bin/Game.exe and
    // then the launch argument. Without Wine, <dir>/Bin/Game runs when that file exists; otherwise
    // the .exe runs directly only if it is executable.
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
        } else if (::access(target->program.c_str(), X_OK) != 0) {
            return refuse(QStringLiteral("这是Windows程序,需要先安装Wine。"));
        }
    }
    // This checks whichever program was chosen, Wine included.
    if (::access(QFile::encodeName(program).constData(), X_OK) != 0)
        return refuse(QStringLiteral("文件没有执行权限。"));
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QString::fromStdString(target->workingDirectory.string()));
    // startDetached returns without waiting, and the child keeps running after the QProcess object
    // goes out of scope.
    if (!process.startDetached())
        return refuse(QStringLiteral("无法运行它(%1)。").arg(process.errorString()));
    return {};
}

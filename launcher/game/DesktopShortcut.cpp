/*
 * Writes the launcher's freedesktop.org desktop entry into the player's desktop folder. The folder
 * comes from user-dirs.dirs under the XDG config home, else ~/Desktop. The entry text quotes the
 * program for Exec, escapes every string value, and names either a PNG of the window icon saved
 * under the XDG data home or a theme icon name. Files go through QSaveFile, so a failed write
 * leaves any earlier file in place, and every failure just returns false.
 */
#include "launcher/game/DesktopShortcut.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QSaveFile>
#include <QTextStream>

#include "launcher/game/WebLinks.h"

namespace {

constexpr const char* kEntryName = "Orvanna.desktop";
constexpr const char* kFallbackIcon = "applications-games";

// Relative or unset values give an empty string, so callers fall back to the home-based default.
QString EnvPath(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? value : QString();
}

QString ConfigHome()
{
    const QString configured = EnvPath("XDG_CONFIG_HOME");
    return configured.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : configured;
}

QString DataHome()
{
    const QString configured = EnvPath("XDG_DATA_HOME");
    return configured.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : configured;
}

// user-dirs.dirs holds shell assignments such as XDG_DESKTOP_DIR="$HOME/Desktop"; only
// "$HOME/..." and absolute paths are valid there.
QString DesktopFromUserDirs()
{
    QFile file(ConfigHome() + QStringLiteral("/user-dirs.dirs"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    QString found;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.startsWith(QLatin1String("XDG_DESKTOP_DIR=")))
            continue;
        // Example: XDG_DESKTOP_DIR="$HOME/Desktop" loses its quotes, then "$HOME" is replaced
        // while the slash after it is kept, giving /home/p/Desktop when the home is /home/p.
        QString value = line.mid(static_cast<qsizetype>(qstrlen("XDG_DESKTOP_DIR=")));
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        if (value == QLatin1String("$HOME") || value.startsWith(QLatin1String("$HOME/")))
            value = QDir::homePath() + value.mid(5);
        // Values that stay relative, such as ones starting with another variable, are skipped.
        if (QDir::isAbsolutePath(value))
            found = value; // the last assignment wins, as in the shell
    }
    return found;
}

// Escapes of the desktop entry's string values.
QString EscapeValue(const QString& text)
{
    // Example: a newline becomes the two characters \n and a backslash becomes two backslashes, so
    // each value stays on one line.
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The program as one quoted Exec argument; the string escapes apply on top of these.
QString QuoteExecArgument(const QString& argument)
{
    // Example: /opt/a$b/50%/run becomes "/opt/a\$b/50%%/run"; EscapeValue then doubles that
    // backslash again in the file.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%'); // a field code otherwise
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

QString SaveApplicationIcon()
{
    const QIcon icon = QGuiApplication::windowIcon();
    if (icon.isNull())
        return {};
    const QString folder = DataHome() + QStringLiteral("/icons");
    // Any failure here returns an empty path, which makes the entry name the fallback theme icon
    // instead.
    if (!QDir().mkpath(folder))
        return {};
    const QString path = folder + QStringLiteral("/Orvanna.png");
    QSaveFile file(path);
    // The 256-pixel PNG replaces an earlier one only when commit succeeds.
    if (!file.open(QIODevice::WriteOnly) || !icon.pixmap(256, 256).save(&file, "PNG") || !file.commit())
        return {};
    return path;
}

} // namespace

std::filesystem::path DesktopShortcut::DesktopDirectory()
{
    QString desktop = DesktopFromUserDirs();
    if (desktop.isEmpty())
        desktop = QDir::homePath() + QStringLiteral("/Desktop");
    return std::filesystem::path(desktop.toStdString());
}

QString DesktopShortcut::EntryText(const std::filesystem::path& program, const QString& icon)
{
    const QString programText = QString::fromStdString(program.string());
    const QString folder = QString::fromStdString(program.parent_path().string());
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Orvanna\n");
    // The comment value holds a real newline between the name and the web address, so it is stored
    // escaped as \n.
    text += QStringLiteral("Comment=") +
            EscapeValue(QStringLiteral("Orvanna\n") + QLatin1String(WebLinks::kWebSiteAddress)) +
            QLatin1Char('\n');
    text += QStringLiteral("Exec=") + EscapeValue(QuoteExecArgument(programText)) + QLatin1Char('\n');
    text += QStringLiteral("Path=") + EscapeValue(folder) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + EscapeValue(icon.isEmpty() ? QLatin1String(kFallbackIcon) : icon) +
            QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("Categories=Game;\n");
    return text;
}

bool DesktopShortcut::CreateDesktopShortcut(const std::filesystem::path& program, const QString& icon)
{
    const QString folder = QString::fromStdString(DesktopDirectory().string());
    // A missing desktop folder is not created.
    if (!QDir(folder).exists())
        return false;
    const QString path = folder + QLatin1Char('/') + QLatin1String(kEntryName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = EntryText(program, icon).toUtf8();
    // A short write or a failed commit discards the temporary file and leaves any earlier entry
    // untouched.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return false;
    // Desktops start only entries marked executable.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    return true;
}

bool DesktopShortcut::CreateDesktopShortcut()
{
    // Nothing at all is written for a player without a desktop folder.
    if (!QDir(QString::fromStdString(DesktopDirectory().string())).exists())
        return false;
    const std::filesystem::path program(QCoreApplication::applicationFilePath().toStdString());
    // The icon is saved only after the desktop folder check has passed; an empty icon path makes
    // EntryText use the theme icon.
    return CreateDesktopShortcut(program, SaveApplicationIcon());
}

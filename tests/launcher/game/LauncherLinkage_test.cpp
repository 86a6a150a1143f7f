// The Launcher program must not pull in Qt WebEngine: only the web page plugin does.
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include "ProcessLifeline.h"

namespace {

// Returns an empty string when ldd exits non-zero or takes more than 30 s. An empty result then
// fails the Widgets assert instead of quietly passing the WebEngine check.
QString SharedLibraries(const QString& file)
{
    QProcess ldd;
    EndWithTest(ldd);
    ldd.start(QStringLiteral("ldd"), {file});
    if (!ldd.waitForFinished(30000) || ldd.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(ldd.readAllStandardOutput());
}

// Checking for libQt6Widgets first shows the ldd output is real before its lack of WebEngine is
// trusted.
TEST(LauncherLinkage, WebEngineOnlyInThePlugin)
{
    const QString launcher = SharedLibraries(QStringLiteral(LAUNCHER_PROGRAM));
    const QString plugin = SharedLibraries(QStringLiteral(WEBPAGE_PLUGIN));
    ASSERT_TRUE(launcher.contains(QStringLiteral("libQt6Widgets"))) << launcher.toStdString();
    EXPECT_FALSE(launcher.contains(QStringLiteral("libQt6WebEngine"))) << launcher.toStdString();
    EXPECT_TRUE(plugin.contains(QStringLiteral("libQt6WebEngineWidgets"))) << plugin.toStdString();
}

} // namespace

/*
 * Runs the art generator, whose path the build passes in ART_GENERATOR, as a child process. The
 * first test runs it once into a temporary folder and compares every file byte for byte with the
 * build's art folder in ART_DIR. The second runs it with bad arguments and checks its exit code
 * and standard error.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ProcessLifeline.h"

namespace {

struct GeneratorRun
{
    int exitCode;
    QString errors;
};

GeneratorRun runGenerator(const QStringList& args)
{
    QProcess process;
    EndWithTest(process);
    process.start(QStringLiteral(ART_GENERATOR), args);
    process.waitForFinished(120000);
    // A crash or other abnormal end reports -1, which no case expects; the run is allowed up to
    // two minutes.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

TEST(ArtGenerator, SameSourcesGiveTheSameBytes)
{
    // The build regenerates the art whenever its sources change; unchanged sources must give
    // unchanged images, or every build would differ from the last.
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const GeneratorRun run = runGenerator({out.path()});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QDir built(QStringLiteral(ART_DIR));
    const QStringList files = built.entryList(QDir::Files);
    // Requiring more than 80 files keeps an empty or half-written art folder from passing by
    // having little to compare.
    ASSERT_GT(files.size(), 80);
    // entryList sorts by name by default, so this also checks that both folders hold the same
    // names.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), files);
    for (const QString& name : files) {
        QFile a(built.filePath(name));
        QFile b(QDir(out.path()).filePath(name));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_TRUE(a.readAll() == b.readAll()) << name.toStdString() << " differs between two runs";
    }
}

TEST(ArtGenerator, ReportsBadArguments)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file here makes any folder path through it impossible to create.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const struct
    {
        const char* name;
        QStringList args;
        int exitCode;
        const char* message;
    } cases[] = {
        {"no output folder", {}, 2, "usage"},
        {"two output folders", {dir.path(), dir.path()}, 2, "usage"},
        {"output folder is a file", {blocker.fileName() + QStringLiteral("/art")}, 1, "cannot create"},
    };
    for (const auto& c : cases) {
        const GeneratorRun run = runGenerator(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.message)))
            << c.name << ": " << run.errors.toStdString();
    }
}

/*
 * Checks that one launcher runs per install folder, whatever the environment, by starting the
 * probe program as separate processes through Probe and reading the decision each one prints.
 * Every Probe gets its own TMPDIR and XDG_RUNTIME_DIR, so two probes can only meet through the
 * folder they are given. The first test runs a table of cases, each with a first probe that must
 * run and a second whose decision is checked. The second test claims the instance in this process,
 * starts a child program, closes the claim and checks that it can be taken again while the child
 * still runs.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include <gtest/gtest.h>

#include "launcher/ui/SingleInstance.h"

namespace {

// One bound, ten seconds, for every wait, so a probe that hangs fails the test instead of stalling
// it.
constexpr int kWaitMs = 10000;

// A launcher's start-up decision in a process of its own, with its own environment.
class Probe
{
public:
    // The probe's path is the SINGLE_INSTANCE_PROBE string literal; the folder is its only
    // argument.
    Probe(const QString& folder, const QString& runtimeDirectory)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), runtimeDirectory);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(SINGLE_INSTANCE_PROBE), {folder});
    }
    // Closing standard input is what tells a running probe to quit; it is killed only if it has
    // not ended in time, and the second wait reaps it.
    ~Probe()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kWaitMs))
            m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    // The first line it printed: "runs" or "ends".
    QString Decision()
    {
        // Gives "<no answer>" when neither a line nor the end of the process arrives in time; a
        // probe that ended without printing reads as an empty string.
        if (!QTest::qWaitFor(
                [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                kWaitMs))
            return QStringLiteral("<no answer>");
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    bool AskedToTheFront()
    {
        return QTest::qWaitFor(
            [&] {
                // readAll drains the buffer, so output is kept in m_output across polls and calls,
                // and the search runs over everything read so far.
                m_output += m_process.readAll();
                return m_output.contains("asked to the front");
            },
            kWaitMs);
    }
    bool EndsWithZero()
    {
        // A probe that has already ended skips the wait; a crash or a non-zero code fails.
        const bool ended = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(kWaitMs);
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    void Kill()
    {
        // The probe is killed without closing its input, so it ends without any orderly shutdown
        // of its own.
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

TEST(SingleInstance, OneLauncherPerFolderWhateverTheEnvironment)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString folder = temp.filePath(QStringLiteral("install"));
    const QString other = temp.filePath(QStringLiteral("other"));
    const QString link = temp.filePath(QStringLiteral("link"));
    const QString locked = temp.filePath(QStringLiteral("locked"));
    for (const QString& dir : {folder, other, locked, temp.filePath(QStringLiteral("run1")),
                               temp.filePath(QStringLiteral("run2"))})
        ASSERT_TRUE(QDir().mkpath(dir));
    // The link and the folder are two paths to one directory.
    ASSERT_TRUE(QFile::link(folder, link));
    // A file where the state directory goes: the folder cannot hold the lock.
    QFile blocker(locked + QStringLiteral("/.launcher"));
    // A file named .launcher takes the place where the state directory would be made.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const struct
    {
        const char* name;
        QString first;
        QString second;
        bool killFirst;
        const char* secondDecision;
    } cases[] = {
        {"same folder, other TMPDIR and XDG_RUNTIME_DIR", folder, folder, false, "ends"},
        {"same folder through a link", folder, link, false, "ends"},
        {"another folder", folder, other, false, "runs"},
        {"the first was killed", folder, folder, true, "runs"},
        {"a folder that cannot hold the lock: the socket decides", locked, locked, false, "ends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first probe always uses run1 and the second run2, so each case also covers two
        // different runtime directories.
        auto first = std::make_unique<Probe>(c.first, temp.filePath(QStringLiteral("run1")));
        ASSERT_EQ(first->Decision(), QStringLiteral("runs"));
        if (c.killFirst)
            first->Kill();
        Probe second(c.second, temp.filePath(QStringLiteral("run2")));
        EXPECT_EQ(second.Decision(), QString::fromLatin1(c.secondDecision));
        // A second probe that ends must exit with code 0 and must have asked the first to come to
        // the front.
        if (QString::fromLatin1(c.secondDecision) == QStringLiteral("ends")) {
            EXPECT_TRUE(second.EndsWithZero());
            EXPECT_TRUE(first->AskedToTheFront());
        }
    }
}

TEST(SingleInstance, TheLockIsNotHandedToStartedPrograms)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const std::filesystem::path folder = temp.path().toStdString();
    SingleInstance instance(folder);
    ASSERT_EQ(instance.TryClaim(), SingleInstance::Claim::Held);
    // A program started by the launcher (aria2, the game) runs on after it; a start of the
    // launcher must not find the instance held by that program.
    QProcess program;
    program.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(program.waitForStarted(kWaitMs));
    // The claim is closed while sleep still runs; if sleep had kept the lock, the claim below
    // would not come back as Held.
    instance.Close();
    SingleInstance next(folder);
    EXPECT_EQ(next.TryClaim(), SingleInstance::Claim::Held);
    program.kill();
    program.waitForFinished(kWaitMs);
}

} // namespace

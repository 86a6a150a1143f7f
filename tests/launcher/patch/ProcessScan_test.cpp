/*
 * Checks that ProcessScan finds a program by name among process entries. Populate writes numbered
 * directories holding comm, cmdline and exe under a temporary root laid out like /proc. The table
 * test then expects a match on the command name, on the last part of argv[0], or on the program
 * link, compared whole and without regard to case. A last test runs a copy of sleep under a
 * case-shuffled name and scans the live process table before, during and after the run.
 */
#include <QProcess>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"
#include "launcher/patch/ProcessScan.h"

namespace {

namespace fs = std::filesystem;

// One process directory; pid names the folder, so a non-numeric pid gives a directory the scan
// must skip.
struct FakeProcess
{
    std::string pid;
    std::string comm;    // empty: no comm file
    std::string cmdline; // NUL-separated, as the kernel writes it
    std::string exe;     // empty: no exe link
};

void Populate(const fs::path& root, const std::vector<FakeProcess>& processes)
{
    for (const FakeProcess& p : processes) {
        const fs::path dir = root / p.pid;
        fs::create_directories(dir);
        // comm gets the trailing newline the kernel adds, while cmdline is written even when it is
        // empty.
        if (!p.comm.empty())
            ScopedInstallDir::WriteFile(dir / "comm", p.comm + "\n");
        ScopedInstallDir::WriteFile(dir / "cmdline", p.cmdline);
        if (!p.exe.empty())
            fs::create_symlink(p.exe, dir / "exe");
    }
}

TEST(ProcessScan, FindsTheGameClientByAnyOfItsNamesWithoutRegardToCase)
{
    using namespace std::string_literals;
    struct Row
    {
        const char* name;
        FakeProcess process;
        bool found;
    };
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one and lose
    // every argument after argv[0].
    const std::vector<Row> rows = {
        {"command name as written", {"100", "Corvale.exe", "", ""}, true},
        {"command name in capitals", {"101", "CORVALE.EXE", "", ""}, true},
        {"native program without .exe", {"102", "corvale", "", ""}, true},
        {"Wine: argv[0] is a Windows path",
         {"103", "wine64-preload", "C:\\Games\\Orvanna\\CorVale.exe\0-x\0"s, ""},
         true},
        {"program file link", {"104", "", "", "/opt/orvanna/Corvale.exe"}, true},
        {"argv[0] with a Unix path", {"105", "sh", "/usr/games/corvale.EXE\0"s, ""}, true},
        {"a longer name", {"106", "Corvale.exe.bak", "Corvale.exe.bak\0"s, ""}, false},
        {"a name that only ends alike", {"107", "NotCorvale.exe", "", ""}, false},
        {"an argument is not the program", {"108", "wine", "wine\0Corvale.exe\0"s, ""}, false},
        {"not a process directory", {"self", "Corvale.exe", "", ""}, false},
    };
    for (const Row& row : rows) {
        ScopedInstallDir root("proc");
        ASSERT_TRUE(root.IsValid());
        // Each row gets a fresh root with an init entry beside its process, so a row is scanned on
        // its own and a match cannot come from an unrelated entry.
        Populate(root.Path(), {{"1", "init", "/sbin/init\0"s, "/sbin/init"}, row.process});
        EXPECT_EQ(ProcessScan(root.Path()).IsProgramRunning("Corvale.exe"), row.found) << row.name;
    }
}

TEST(ProcessScan, NoProcessTableMeansNothingFound)
{
    ScopedInstallDir dir("proc");
    ASSERT_TRUE(dir.IsValid());
    EXPECT_FALSE(ProcessScan(dir.Path("missing")).IsProgramRunning("Corvale.exe"));
}

TEST(ProcessScan, SeesARealRunningProgram)
{
    ScopedInstallDir dir("scan-probe");
    ASSERT_TRUE(dir.IsValid());
    // A name of its own, so that programs other tests run at the same time do not count.
    const std::string name = "ScanProbe" + std::to_string(::getpid()) + ".exe";
    std::string shuffled = name;
    // Upper-cases every even index, so ScanProbe becomes ScAnPrObE and the file on disk differs
    // from the searched name only in case; digits stay as they are.
    for (size_t i = 0; i < shuffled.size(); i += 2)
        shuffled[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shuffled[i])));
    const fs::path program = dir.Path(shuffled);
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);

    EXPECT_FALSE(ProcessScan().IsProgramRunning(name));
    QProcess process;
    EndWithTest(process);
    process.start(QString::fromStdString(program.string()), {QStringLiteral("30")});
    ASSERT_TRUE(process.waitForStarted());
    EXPECT_TRUE(ProcessScan().IsProgramRunning(name));
    process.kill();
    // The last scan waits for the finish, so that the killed process has left the process table
    // when it runs.
    process.waitForFinished();
    EXPECT_FALSE(ProcessScan().IsProgramRunning(name));
}

} // namespace

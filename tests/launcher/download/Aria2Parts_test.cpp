// The pieces of the download side that need no aria2: the call report lines, the retry pauses,
// the failure reasons, the staged file's arrival, the secret's file, the state directory and
// the owner of a listening port.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DownloadTestSupport.h"
#include "ScopedInstallDir.h"
#include "launcher/download/Aria2CallReport.h"
#include "launcher/download/Aria2RpcClient.h"
#include "launcher/download/Aria2Secret.h"
#include "launcher/download/DownloadFailure.h"
#include "launcher/download/ListeningProcess.h"
#include "launcher/download/RetryPause.h"
#include "launcher/download/StagedDownload.h"

namespace fs = std::filesystem;

namespace {

// Permission bits of the path itself, without following a link, including the special bits. 0 when
// the path cannot be examined.
mode_t ModeOf(const fs::path& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Each report kind gives a console line and a log line, for both success and fault. A fault is
// written as its message followed by its code in parentheses, as in "Unauthorized (1)".
TEST(Aria2CallReport, LinesForEachKindOnSuccessAndFault)
{
    using Kind = Aria2CallReport::Kind;
    const platform::Error fault = platform::Fail("Unauthorized", 1);
    struct Case
    {
        const char* name;
        Kind kind;
        const platform::Error* fault;
        const char* console;
        const char* log;
    };
    const Case cases[] = {
        {"init", Kind::Init, nullptr, "XML-RPC DownLoad Init Success......\n",
         "XML-RPC DownLoad Init Success......\n"},
        {"init fault", Kind::Init, &fault, "XML-RPC DownLoad Init Fault: Unauthorized (1)\n",
         "XML-RPC DownLoad Init Fault: Unauthorized (1)\n"},
        {"queue", Kind::Queue, nullptr, "XML-RPC Start DownLoad Data: a.pak Success......\n",
         "XML-RPC Start DownLoad Data: a.pak Success......\n"},
        {"queue fault", Kind::Queue, &fault, "XML-RPC DownLoad Data: a.pak Fault: Unauthorized (1)\n",
         "XML-RPC DownLoad Data: a.pak Fault: Unauthorized (1)\n"},
        // Two blanks on the console, one in the log.
        {"complete", Kind::Complete, nullptr, "XML-RPC  DownLoad Data: a.pak Success......\n",
         "XML-RPC DownLoad Data: a.pak Success......\n"},
        {"complete fault", Kind::Complete, &fault,
         "XML-RPC DownLoad Data (a.pak) unknown Fault: Unauthorized (1)\n",
         "XML-RPC DownLoad Data (a.pak) unknown Fault: Unauthorized (1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Aria2CallReport report(c.kind, "a.pak", c.fault);
        EXPECT_EQ(report.ConsoleLine(), c.console);
        EXPECT_EQ(report.LogLine(), c.log);
    }
}

// The pause is the first pause doubled once per failure after the first, capped at the longest.
// With a first pause of 5000, 4 failures give 5000·2³ = 40000, and 5 would give 80000, capped to
// 60000.
TEST(RetryPause, DoublesFromTheFirstUpToTheLongest)
{
    struct Case
    {
        int failures;
        std::uint32_t pause;
    };
    const Case cases[] = {{1, 5000},  {2, 10000}, {3, 20000},   {4, 40000},
                          {5, 60000}, {6, 60000}, {1000, 60000}};
    for (const auto& c : cases)
        EXPECT_EQ(RetryPause(c.failures, 5000, 60000), c.pause) << c.failures << " failures";
    // 4000000000 doubled twice does not fit in 32 bits, yet the result is still the cap. The
    // doubling must not wrap around below the longest pause.
    EXPECT_EQ(RetryPause(3, 4000000000u, 4294967295u), 4294967295u) << "no overflow past the longest";
}

// Failures built from aria2's status and error code, and from RPC faults. Code 1 is split by
// message text: a refused connection means the mirror is unreachable, anything else is a generic
// aria2 error with the code in its reason. RPC codes -504 and -505 mean aria2 is not answering.
TEST(DownloadFailure, ReasonsFromAria2sAnswers)
{
    struct Case
    {
        const char* name;
        DownloadFailure failure;
        DownloadFailure::Kind kind;
        QString reason;
    };
    const auto status = [](const char* state, int code, const char* message) {
        Aria2DownloadStatus s;
        s.status = state;
        s.errorCode = code;
        s.errorMessage = message;
        return DownloadFailure::FromStatus(s);
    };
    using Kind = DownloadFailure::Kind;
    const Case cases[] = {
        {"404", status("error", 3, "Resource not found"), Kind::NotFound,
         QStringLiteral("服务器上没有该文件")},
        {"mirror refuses", status("error", 1, "Failed to establish connection, cause: Connection refused"),
         Kind::MirrorUnreachable, QStringLiteral("无法连接下载服务器")},
        {"unknown error", status("error", 1, "something else"), Kind::Aria2Error,
         QStringLiteral("下载器错误1")},
        {"name not resolved", status("error", 19, "Name resolution failed"), Kind::MirrorUnreachable,
         QStringLiteral("无法连接下载服务器")},
        {"time-out", status("error", 2, "Timeout"), Kind::TimedOut, QStringLiteral("下载服务器没有响应")},
        {"disk full", status("error", 9, "No space left"), Kind::DiskFull, QStringLiteral("磁盘空间不足")},
        {"cannot create", status("error", 16, "Download aborted."), Kind::CannotWrite,
         QStringLiteral("无法写入文件")},
        {"other code", status("error", 24, "Authorization failed"), Kind::Aria2Error,
         QStringLiteral("下载器错误24")},
        {"removed", status("removed", 0, ""), Kind::Removed, QStringLiteral("下载被取消")},
        {"nothing listens", DownloadFailure::FromRpcFault(platform::Fail("Connection refused", -504)),
         Kind::Aria2NotAnswering, QStringLiteral("下载器无响应")},
        {"no answer in time", DownloadFailure::FromRpcFault(platform::Fail("Timeout", -505)),
         Kind::Aria2NotAnswering, QStringLiteral("下载器无响应")},
        {"aria2 refuses", DownloadFailure::FromRpcFault(platform::Fail("Unauthorized", 1)),
         Kind::Aria2Refused, QStringLiteral("下载器拒绝了请求")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.failure.Which(), c.kind);
        EXPECT_EQ(c.failure.Reason(), c.reason);
        // Takes the reason plus two characters. The log text must start with the reason followed
        // by " (".
        EXPECT_EQ(QString::fromStdString(c.failure.LogText()).left(c.reason.size() + 2), c.reason + " (");
    }
}

// Each test gets its own folder. Write fails the test when a file cannot be written, rather than
// returning an empty path unnoticed.
class Folder : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }
    fs::path Write(const std::string& name, const std::string& bytes) const
    {
        const fs::path written = m_folder.Write(name, bytes);
        EXPECT_FALSE(written.empty()) << name;
        return written;
    }

    ScopedInstallDir m_folder{"download_parts"};
    // Initialised after m_folder because it is declared after it. Declaring it first would read
    // the path of a folder not yet built.
    const fs::path m_dir = m_folder.Path();
};

using StagedDownloadTest = Folder;

// The staged file is the target plus ".download", beside aria2's ".download.aria2" control file.
// Install replaces the target only when the staged content's MD5 matches the listed digest, in any
// letter case, or when no digest is listed. Otherwise it reports a checksum mismatch and leaves
// the target as it was.
TEST_F(StagedDownloadTest, ReplacesTheFileOnlyWithTheListedContent)
{
    struct Case
    {
        const char* name;
        std::string arrived;
        std::string digest;
        bool replaced;
        bool stagedKept; // a staged file that is not replaced is removed, unless it could not move
        std::optional<DownloadFailure::Kind> failure;
    };
    const Case cases[] = {
        {"listed content", "fresh", Md5Of("fresh"), true, false, std::nullopt},
        {"digest in capitals", "fresh", QString::fromStdString(Md5Of("fresh")).toUpper().toStdString(), true,
         false, std::nullopt},
        {"no digest listed", "fresh", "", true, false, std::nullopt},
        {"other content", "tampered", Md5Of("fresh"), false, false, DownloadFailure::Kind::ChecksumMismatch},
        {"nothing arrived", "", Md5Of("fresh"), false, false, DownloadFailure::Kind::ChecksumMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the target as "stale" in every case, so each case starts from the same old
        // file.
        const StagedDownload staged(Write("core.pak", "stale"));
        if (!c.arrived.empty())
            Write("core.pak.download", c.arrived);
        Write("core.pak.download.aria2", "control");
        const auto failure = staged.Install(c.digest);
        EXPECT_EQ(failure.has_value(), c.failure.has_value());
        if (failure && c.failure) {
            EXPECT_EQ(failure->Which(), *c.failure);
        }
        EXPECT_EQ(ReadFile(staged.Target()), c.replaced ? c.arrived : "stale");
        EXPECT_EQ(fs::exists(staged.Staged()), c.stagedKept);
        // Removes the control file whatever Install did with it, so the next case starts clean.
        fs::remove(staged.Staged().string() + ".aria2");
    }
}

TEST_F(StagedDownloadTest, ADirectoryInTheFilesPlaceIsNotReplaced)
{
    // A directory stands where the target file should go. Install reports CannotReplace, leaves
    // the directory's contents alone, and keeps the verified staged file.
    fs::create_directories(m_dir / "core.pak" / "inside");
    const StagedDownload staged(m_dir / "core.pak");
    Write("core.pak.download", "fresh");
    const auto failure = staged.Install(Md5Of("fresh"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Which(), DownloadFailure::Kind::CannotReplace);
    EXPECT_TRUE(fs::exists(m_dir / "core.pak" / "inside"));
    EXPECT_EQ(ReadFile(staged.Staged()), "fresh") << "kept for the next try";
}

using Aria2SecretTest = Folder;

// A stored secret is kept only if its file has mode 0600 and holds 64 hex characters, with or
// without a trailing newline. Otherwise a new token is written as token plus "\n". The file ends
// with mode 0600 either way.
TEST_F(Aria2SecretTest, AFileOthersCouldReadOrThatHoldsNoTokenIsReplaced)
{
    const std::string good(64, 'c');
    struct Case
    {
        const char* name;
        std::string content;
        mode_t mode;
        bool kept;
    };
    const Case cases[] = {
        {"private token", good + "\n", 0600, true},
        {"private token without line end", good, 0600, true},
        {"readable by the group", good + "\n", 0640, false},
        {"readable by everyone", good + "\n", 0644, false},
        {"too short", std::string(31, 'c') + "\n", 0600, false},
        {"not hexadecimal", std::string(64, 'z') + "\n", 0600, false},
        {"empty", "", 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = Write("aria2.secret", c.content);
        ::chmod(file.c_str(), c.mode);
        const Aria2Secret secret = Aria2Secret::LoadOrCreate(file);
        EXPECT_TRUE(secret.Stored()) << secret.Problem();
        EXPECT_EQ(secret.Token() == good, c.kept);
        // A kept file is unchanged. For "private token without line end", substr(64) of the
        // content is empty, so the file must still be exactly the 64 characters with no newline
        // added.
        EXPECT_EQ(ReadFile(file), secret.Token() + (c.kept ? c.content.substr(good.size()) : "\n"));
        EXPECT_EQ(ModeOf(file), 0600u);
    }
    fs::remove(m_dir / "aria2.secret");
    const Aria2Secret fresh = Aria2Secret::LoadOrCreate(m_dir / "aria2.secret");
    EXPECT_EQ(ReadFile(m_dir / "aria2.secret"), fresh.Token() + "\n");
    // Another file gets a different token, so tokens are generated per file.
    EXPECT_NE(Aria2Secret::LoadOrCreate(m_dir / "other.secret").Token(), fresh.Token());
}

// A link in the secret's place is swapped for a regular file holding a new token. The file the
// link pointed to keeps its content.
TEST_F(Aria2SecretTest, ALinkInTheFilesPlaceIsReplacedNotFollowed)
{
    const fs::path elsewhere = Write("elsewhere", "left alone");
    fs::create_symlink(elsewhere, m_dir / "aria2.secret");
    const Aria2Secret secret = Aria2Secret::LoadOrCreate(m_dir / "aria2.secret");
    EXPECT_TRUE(secret.Stored());
    EXPECT_FALSE(fs::is_symlink(m_dir / "aria2.secret"));
    EXPECT_EQ(ReadFile(m_dir / "aria2.secret"), secret.Token() + "\n");
    EXPECT_EQ(ReadFile(elsewhere), "left alone");
}

TEST_F(Aria2SecretTest, NowhereToWriteItKeepsTheTokenForThisRun)
{
    // The folder does not exist, so nothing is stored. The problem text names the path, and a
    // 64-character token still serves this run.
    const Aria2Secret secret = Aria2Secret::LoadOrCreate(m_dir / "missing folder" / "aria2.secret");
    EXPECT_FALSE(secret.Stored());
    EXPECT_NE(secret.Problem().find("missing folder"), std::string::npos) << secret.Problem();
    EXPECT_EQ(secret.Token().size(), 64u);
}

TEST(ListeningProcess, FindsTheProcessThatListensOnAPort)
{
    // Constructed in place, the socket is bound but not yet listening. The optional lets
    // socket.reset() close it partway through the test.
    std::optional<LoopbackSocket> socket(std::in_place);
    const int port = socket->Port();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(ListeningProcess::Find(port)) << "bound is not listening";

    ASSERT_TRUE(socket->Listen());
    const auto owner = ListeningProcess::Find(port);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
    // The owner's program and working directory come from the process's /proc entries, matched
    // here against the test's own.
    EXPECT_EQ(owner->program, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(owner->workingDirectory, fs::current_path());
    socket.reset();
    EXPECT_FALSE(ListeningProcess::Find(port));
}

} // namespace

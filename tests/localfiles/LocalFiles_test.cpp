// A directory or a FIFO where the launcher or Swaplet expects a file: each reader takes that
// file's own failure path (a default, "cannot be opened", a message), at once, and leaves the
// thing in place as it was.
#include <QApplication>
#include <QComboBox>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ScopedInstallDir.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/download/CoreResourceFiles.h"
#include "launcher/download/FileMd5.h"
#include "launcher/game/CGameSettingDlg.h"
#include "launcher/game/GameSettings.h"
#include "platform/RegularFile.h"
#include "restarter/RestartInterpreter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A reader that waits on a FIFO would hang the test: after the grace time this keeps opening
// the FIFO for writing and closing it, which lets a waiting reader go on, and says it had to.
class FifoWatchdog
{
public:
    // m_thread is the last member declared, so the path, mutex, condition variable and flags are
    // all constructed before Watch starts running on the new thread.
    FifoWatchdog(fs::path fifo, std::chrono::milliseconds grace)
        : m_fifo(std::move(fifo)), m_thread([this, grace] { Watch(grace); })
    {
    }
    // m_stop is set under the mutex before notifying, so a Watch that is between its predicate
    // check and its wait cannot miss the wake-up. join then waits for the thread to end.
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Atomic, because the test thread reads it while Watch may still be writing it.
    bool Fired() const { return m_fired; }

private:
    void Watch(std::chrono::milliseconds grace)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // If the object is destroyed within the grace time, Watch returns without ever opening the
        // FIFO. So a quick reader never sees a writer.
        if (m_wake.wait_for(lock, grace, [this] { return m_stop; }))
            return;
        while (!m_wake.wait_for(lock, 10ms, [this] { return m_stop; })) {
            // By POSIX, a write-only, non-blocking open of a FIFO fails unless a reader has it
            // open, so success means a reader was there. Closing the writer lets a reader blocked
            // in open or read go on to end of file. A directory cannot be opened for writing, so
            // the watchdog never fires on one.
            const int fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_fired = true;
                ::close(fd);
            }
        }
    }

    fs::path m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

enum class Kind
{
    Directory,
    Fifo
};

const char* Name(Kind kind)
{
    return kind == Kind::Directory ? "a directory" : "a FIFO";
}

bool IsKind(const fs::path& path, Kind kind)
{
    struct stat st = {};
    // lstat does not follow links, so a symlink never counts as either kind.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return kind == Kind::Directory ? S_ISDIR(st.st_mode) : S_ISFIFO(st.st_mode);
}

// A scratch install directory that is the current directory for the length of a test.
class LocalFilesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The offscreen platform lets the settings dialog's widgets be built without a display,
        // unless the environment already names a platform.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "local_files_test";
        static char* argv[] = {name, nullptr};
        // A function-local static is created once for the whole test run. argc and argv are static
        // because QApplication requires them to stay valid for its lifetime.
        static QApplication app(argc, argv);
    }
    void SetUp() override
    {
        // Relative paths such as kResourcePath resolve against this directory, while m_dir gives
        // the absolute form for the helpers.
        ASSERT_TRUE(m_temp.MakeCurrent());
        m_dir = m_temp.Path();
    }

    // Whatever stood there before (a FIFO of an earlier row) goes first.
    void Put(const fs::path& relative, const std::string& bytes) const
    {
        fs::remove_all(m_dir / relative);
        m_temp.Write(relative, bytes);
    }
    void Replace(const fs::path& relative, Kind kind) const
    {
        const fs::path path = m_dir / relative;
        fs::remove_all(path);
        // The parent directories are needed for the Bin/Bin/Release paths. A failing ASSERT here
        // returns only from Replace, not from the test.
        fs::create_directories(path.parent_path());
        if (kind == Kind::Directory)
            fs::create_directory(path);
        else
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }

    ScopedInstallDir m_temp{"local-files"};
    fs::path m_dir;
};

// GBK bytes of the stored texts.
const std::string kMediumPreset =
    "graph_lightmap_quality=1\r\ngraph_animation_level=2\r\ngraph_texture_filtering=2\r\n"
    "graph_shadow_quality=1\r\ngraph_reflection_refraction=0\r\ngraph_weather=1\r\n"
    "graph_walk_effect=0\r\ngraph_bloom=0\r\ngraph_flood_lighting=0\r\ngraph_HDR=0\r\n"
    "graph_normal_specular=0\r\n";
// System.cfg is filled with kMediumPreset and 1280 x 1024, while UserSetting.cfg gets
// kHighestPreset and 1024 x 768. The settings dialog's first entries therefore tell which of the
// two files it read.
const std::string kHighestPreset =
    "graph_lightmap_quality=2\r\ngraph_animation_level=2\r\ngraph_texture_filtering=2\r\n"
    "graph_shadow_quality=3\r\ngraph_reflection_refraction=1\r\ngraph_weather=1\r\n"
    "graph_walk_effect=1\r\ngraph_bloom=0\r\ngraph_flood_lighting=1\r\ngraph_HDR=0\r\n"
    "graph_normal_specular=1\r\n";

const fs::path kLauncherIni = "Launcher.ini";
// All of these paths are relative and land in the scratch directory made current in SetUp.
const fs::path kUserSetting = fs::path("Bin") / "Bin" / "Release" / "UserSetting.cfg";
const fs::path kSystem = fs::path("Bin") / "Bin" / "Release" / "System.cfg";
const fs::path kResourcePath = fs::path("MiniData") / "MiniResourcePath.cfg";
const fs::path kResourceList = fs::path("MiniData") / "CoreResource.txt";
const fs::path kCommandFile = "autopatcherRestart.txt";
const fs::path kCoreResource = fs::path("Data") / "core.pak";

// What the settings dialog shows (first entry of four lists, the servers) and whether the
// settings could be saved.
std::string SettingsDialogOutcome(const fs::path& install)
{
    CGameSettingDlg dialog;
    std::string shown;
    // The first item of each list, then the server count, are joined with '|'. An example result
    // is "...|0 servers|saved".
    for (const QComboBox* list : {dialog.QualityList(), dialog.ResolutionList(), dialog.SoundList()})
        shown += list->itemText(0).toStdString() + "|";
    shown += std::to_string(dialog.UpdateServerList()->count()) + " servers|";
    // The Status converts to true on success, so the result only says whether the write worked.
    const platform::Status saved = GameSettings(install).WriteGameSettings(
        QStringLiteral("最低画质"), QStringLiteral("1024 x 768 @ 32-bit"), GameSettings::kSoundOn,
        GameSettings::kWindowed);
    return shown + (saved ? "saved" : "not saved");
}

TEST_F(LocalFilesTest, EachReaderTakesItsFailurePathAtOnce)
{
    const struct
    {
        const char* name;
        fs::path file;
        // A std::function lets rows capture `this` to reach m_dir.
        std::function<std::string()> read;
        std::string expected;
    } readers[] = {
        {"Launcher.ini: defaults, the one key not stored", kLauncherIni,
         [] {
             const LauncherConfig config;
             return config.UpdateServerIP() + " " + config.Version() + " " +
                    (config.StoreUpdateServerIndex(2) ? "stored" : "not stored");
         },
         "http://update.orvanna.example 1.0.0 not stored"},
        {"Launcher.ini in the settings dialog: no servers", kLauncherIni,
         [this] { return SettingsDialogOutcome(m_dir); },
         "最高画质|1024 x 768 @ 32-bit|关闭|0 servers|saved"},
        {"UserSetting.cfg: the defaults file shown, nothing saved", kUserSetting,
         [this] { return SettingsDialogOutcome(m_dir); },
         "中等画质|1280 x 1024 @ 32-bit|开启|1 servers|not saved"},
        {"System.cfg: the player's file shown", kSystem, [this] { return SettingsDialogOutcome(m_dir); },
         "最高画质|1024 x 768 @ 32-bit|关闭|1 servers|saved"},
        {"MiniResourcePath.cfg: cannot be opened", kResourcePath,
         [] {
             // A missing or unreadable list must make the read return false rather than succeed
             // with an empty table.
             std::map<std::string, std::string> table;
             return std::string(ReadMiniResourcePath(kResourcePath, table) ? "read" : "cannot be opened");
         },
         "cannot be opened"},
        {"CoreResource.txt: cannot be opened", kResourceList,
         [] {
             std::vector<std::string> lines;
             return std::string(ReadCoreResourceList(kResourceList, lines) ? "read" : "cannot be opened");
         },
         "cannot be opened"},
        {"a listed core resource: digested as empty, so it is fetched again", kCoreResource,
         [] { return FileMd5Hex(kCoreResource); }, "d41d8cd98f00b204e9800998ecf8427e"},
        {"Swaplet's command file: cannot be opened, nothing run", kCommandFile,
         [this] {
             // A temporary stream collects the interpreter's output. It is rewound before reading,
             // and at most 255 bytes are kept, leaving room for the zero.
             std::FILE* out = std::tmpfile();
             const int code = RestartInterpreter(out).Run({kCommandFile.string()});
             std::rewind(out);
             char text[256] = {};
             const size_t got = std::fread(text, 1, sizeof text - 1, out);
             std::fclose(out);
             // The command file holds "touch ran", so "ran" is appended only if some command was
             // actually executed.
             return std::to_string(code) + " " + std::string(text, got) +
                    (fs::exists(m_dir / "ran") ? "ran" : "");
         },
         "1 Error: Cannot open autopatcherRestart.txt\n"},
    };
    for (const auto& reader : readers) {
        for (const Kind kind : {Kind::Directory, Kind::Fifo}) {
            SCOPED_TRACE(std::string(reader.name) + ", " + Name(kind) + " in its place");
            // Every file is written again on each pass, so the FIFO or directory left by an
            // earlier row is gone and only the file under test is unreadable.
            Put(kLauncherIni, "[Patcher]\r\nUpdateServerIP=127.0.0.1\r\nVersion=2.0\r\n"
                              "[Launcher]\r\nPatchServerCount=1\r\nServerName_1=A\r\n");
            Put(kSystem,
                "[Variable]\r\n" + kMediumPreset +
                    "graph_resoution=1280 x 1024 @ 32-bit\r\nDisableAllSound=0\r\ngraph_full_screen=1\r\n");
            Put(kUserSetting,
                "[Variable]\r\n" + kHighestPreset +
                    "graph_resoution=1024 x 768 @ 32-bit\r\nDisableAllSound=1\r\ngraph_full_screen=0\r\n");
            Put(kResourcePath, "[@BaseList@]\r\nhttp://127.0.0.1/;\r\n");
            Put(kResourceList, "header\r\nheader\r\n");
            Put(kCommandFile, "touch ran\n");
            Put(kCoreResource, "core");
            Replace(reader.file, kind);

            const auto start = std::chrono::steady_clock::now();
            std::string outcome;
            {
                // The grace time equals the time limit. A reader still blocked after 5 s is
                // released and flagged, so the test ends instead of hanging.
                FifoWatchdog watchdog(m_dir / reader.file, 5s);
                outcome = reader.read();
                EXPECT_FALSE(watchdog.Fired()) << "the read waited on the FIFO";
            }
            EXPECT_EQ(outcome, reader.expected);
            // The elapsed time also covers tearing down the watchdog, which returns at once when
            // it has not fired.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            // The reader must neither remove nor replace the directory or FIFO.
            EXPECT_TRUE(IsKind(m_dir / reader.file, kind)) << "left as it was";
        }
    }
}

TEST_F(LocalFilesTest, OnlyRegularFilesAreRead)
{
    Put("file", "content");
    Put("empty", "");
    Put("large", std::string(2000, 'x'));
    fs::create_directory(m_dir / "directory");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // The links are absolute, so they resolve to their targets no matter what the current
    // directory is.
    fs::create_symlink(m_dir / "file", m_dir / "link-to-file");
    fs::create_symlink(m_dir / "fifo", m_dir / "link-to-fifo");
    // /dev/null is a character device, reached here through a link.
    fs::create_symlink("/dev/null", m_dir / "device");
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (m_dir / "socket").string();
    // sun_path was zeroed beforehand, and the strict bound leaves a byte for the terminating zero
    // that copy does not write.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const struct
    {
        const char* name;
        const char* path;
        size_t limit;
        bool ok;
        std::string contentOrError;
    } cases[] = {
        {"a regular file", "file", platform::kMaxWholeFileBytes, true, "content"},
        {"an empty file", "empty", platform::kMaxWholeFileBytes, true, ""},
        {"a link to a regular file", "link-to-file", platform::kMaxWholeFileBytes, true, "content"},
        {"at the limit", "large", 2000, true, std::string(2000, 'x')},
        {"missing", "missing", platform::kMaxWholeFileBytes, false, "No such file or directory"},
        {"a directory", "directory", platform::kMaxWholeFileBytes, false, "is a directory"},
        {"a FIFO", "fifo", platform::kMaxWholeFileBytes, false, "is a FIFO"},
        {"a link to a FIFO", "link-to-fifo", platform::kMaxWholeFileBytes, false, "is a FIFO"},
        {"a device", "device", platform::kMaxWholeFileBytes, false, "is not a regular file"},
        {"a socket", "socket", platform::kMaxWholeFileBytes, false, "is not a regular file"},
        {"over the limit", "large", 1999, false, "larger than 1999 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watchdog per case means any case that blocks on the FIFO, including a link to it,
        // is released and flagged.
        FifoWatchdog watchdog(m_dir / "fifo", 5s);
        const auto read = platform::ReadRegularFile(c.path, c.limit);
        EXPECT_FALSE(watchdog.Fired());
        ASSERT_EQ(read.Ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(read.Value(), c.contentOrError);
        } else {
            // A failure message must name both the path and the reason.
            EXPECT_NE(read.Message().find(c.path), std::string::npos) << read.Message();
            EXPECT_NE(read.Message().find(c.contentOrError), std::string::npos) << read.Message();
        }
    }
    // ReadRegularFile is also called with only a path, using its default limit.
    const auto missing = platform::ReadRegularFile("missing");
    EXPECT_EQ(missing.Code(), ENOENT) << "missing is told apart from unreadable";
    ::close(socketFd);
}

} // namespace

#include "Aria2Controller.h"

#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/client_global.h>

#include "launcher/core/DownloaderLog.h"
#include "launcher/core/ProcessMarkers.h"
#include "launcher/download/ResourcePath.h"
#include "platform/AnsiText.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TopLevelWindow.h"

namespace {

constexpr std::uint32_t kPollIntervalMs = 1000;

// The system's texts are written here in UTF-8 and stored in GBK, like every file it writes.
std::string Ansi(const char* utf8)
{
    return platform::ToAnsi(QString::fromUtf8(utf8));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

void Log(const std::string& ansiText)
{
    WriteDownloaderLog("%s", ansiText.c_str());
}

// The console speaks the locale's UTF-8; the GBK bytes of names are converted for it.
void Console(std::FILE* stream, const std::string& ansiText)
{
    const QByteArray utf8 = platform::FromAnsi(ansiText).toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    std::fflush(stream);
}

std::string CurrentDirectory()
{
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

std::string Utf8(std::string_view ansi)
{
    return platform::FromAnsi(ansi).toUtf8().toStdString();
}

// The bundled program is tried first; a Linux system without it uses its own aria2c.
std::vector<std::string> Aria2Arguments(std::string_view commandLine)
{
    auto argv = platform::SplitCommandLine(commandLine);
    if (argv.empty())
        return argv;
    const std::string program = platform::NativePath(argv[0]).string();
    auto found = platform::FindProgram(program);
    if (found.empty()) {
        auto bare = std::filesystem::path(program).filename();
        if (bare.extension() == ".exe")
            bare.replace_extension();
        found = platform::FindProgram(bare.string());
    }
    argv[0] = found.empty() ? program : found.string();
    // Keep the RPC interface on loopback even if a user configuration says otherwise.
    argv.push_back("--rpc-listen-all=false");
    return argv;
}

// aria2 needs a moment before its RPC port listens; queueing right after the start would
// otherwise fail. Waits for a TCP connection to the endpoint's host and port, within a bound.
void WaitForEndpoint(const std::string& serverUrl, unsigned int timeoutMs)
{
    const QUrl url(QString::fromStdString(serverUrl));
    const int port = url.port(80);
    const QByteArray host = url.host().toLatin1();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.constData(), std::to_string(port).c_str(), &hints, &addresses) != 0 || !addresses)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        for (addrinfo* a = addresses; a && !connected; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
            ::close(fd);
        }
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    freeaddrinfo(addresses);
}

} // namespace

CAria2Controller::CAria2Controller(std::string_view commandLine, Aria2Settings settings)
    : m_settings(std::move(settings))
{
    xmlrpc_env_init(&m_env);
    Init(commandLine);
}

CAria2Controller::~CAria2Controller()
{
    xmlrpc_env_clean(&m_env);
}

std::uint32_t CAria2Controller::Now() const
{
    if (m_settings.clock)
        return m_settings.clock();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void CAria2Controller::Init(std::string_view commandLine)
{
    xmlrpc_env_clean(&m_env);
    xmlrpc_env_init(&m_env);

    // The library's curl transport with a time-out and no proxy: aria2 is on this machine.
    xmlrpc_curl_xportparms transportParms{};
    transportParms.timeout = m_settings.timeoutMs;
    transportParms.proxy = "";
    xmlrpc_clientparms clientParms{};
    clientParms.transport = "curl";
    clientParms.transportparmsP = &transportParms;
    clientParms.transportparm_size = sizeof transportParms;
    // A second controller in one process finds the global client made; that fault is dropped.
    xmlrpc_client_init2(&m_env, 0, "Xmlrpc-c Test Client", "1.0", &clientParms, sizeof clientParms);

    StartAria2(commandLine);

    xmlrpc_env_clean(&m_env);
    xmlrpc_env_init(&m_env);
    m_downloadLimit = "0";
    completionHandler = nullptr;
    m_tasks.clear();
    ReportRpcResult(CallKind::Init, "0");
}

bool CAria2Controller::StartAria2(std::string_view commandLine)
{
    if (platform::FindTopLevelWindow(ProcessMarkers::kAria2WindowTitle).found) {
        Console(stdout, Ansi("当前系统进程中已经存在aria2c.exe!"));
    } else {
        platform::StartOptions options;
        options.newSession = true;    // detached: it outlives the launcher
        options.discardOutput = true; // no console
        const auto argv = Aria2Arguments(commandLine);
        if (argv.empty() || !platform::StartProcess(argv, options)) {
            Console(stdout, Ansi("aria2进程启动失败!"));
            Log(Ansi("aria2 启动失败(createprocess参数有误)......\n"));
            if (m_settings.showMessage)
                m_settings.showMessage(QStringLiteral("下载器启动失败!"));
            return false;
        }
        WaitForEndpoint(m_settings.serverUrl, m_settings.timeoutMs);
    }

    auto mutex = std::make_unique<platform::NamedMutex>();
    bool alreadyExisted = false;
    if (mutex->Open(ProcessMarkers::kAria2Mutex, alreadyExisted)) {
        m_sharedMutex = std::move(mutex);
        if (alreadyExisted)
            Log("ShareMemoryMutex already exist......\n");
    }
    return true;
}

void CAria2Controller::SetDownloadLimit(std::string_view limit)
{
    m_downloadLimit = std::string(limit);
}

std::vector<std::string> CAria2Controller::MirrorUrls(std::string_view baseList,
                                                      std::string_view resourceName)
{
    std::vector<std::string> urls;
    if (baseList.find(';') == std::string_view::npos) {
        urls.push_back(std::string(baseList) + std::string(resourceName));
        return urls;
    }
    size_t start = 0;
    for (size_t end = baseList.find(';'); end != std::string_view::npos; end = baseList.find(';', start)) {
        urls.push_back(std::string(baseList.substr(start, end - start)) + std::string(resourceName));
        start = end + 1;
    }
    return urls;
}

bool CAria2Controller::QueueDownload(std::string_view baseList, std::string_view resourceName,
                                     std::string_view targetDir)
{
    const auto relative = InstallRelativePath(targetDir, resourceName);
    if (!relative) {
        Log(Ansi("拒绝安装目录以外的路径: ") + std::string(targetDir) + std::string(resourceName) + "\n");
        return false;
    }

    xmlrpc_value* urlArray = xmlrpc_array_new(&m_env);
    for (const auto& url : MirrorUrls(baseList, resourceName)) {
        if (m_env.fault_occurred)
            break;
        // XML-RPC strings are UTF-8; the list files are GBK.
        xmlrpc_value* item = xmlrpc_string_new(&m_env, Utf8(url).c_str());
        if (!m_env.fault_occurred)
            xmlrpc_array_append_item(&m_env, urlArray, item);
        if (item)
            xmlrpc_DECREF(item);
    }
    if (m_env.fault_occurred) {
        if (urlArray)
            xmlrpc_DECREF(urlArray);
        Log(Ansi("创建下载链接数组失败 ") + std::string(baseList) + "\n");
        xmlrpc_env_clean(&m_env);
        xmlrpc_env_init(&m_env);
        return false;
    }

    const std::filesystem::path installDir = CurrentDirectory();
    const std::filesystem::path targetFile = installDir / *relative;
    std::error_code ec;
    const auto state = std::filesystem::symlink_status(targetFile, ec);
    if (std::filesystem::exists(state)) {
        // Only a file (or a link) is removed; a directory of that name is left alone.
        const bool removed = !std::filesystem::is_directory(state) && std::filesystem::remove(targetFile, ec);
        Log(Ansi("上个版本同名文件 ") + platform::ToAnsi(QString::fromStdString(targetFile.string())) +
            Ansi(removed ? " 已成功删除\n" : " 删除失败\n"));
    }

    const std::string downloadDir = (installDir / AnsiToFsPath(targetDir)).lexically_normal().string();
    xmlrpc_value* answer =
        xmlrpc_client_call(&m_env, m_settings.serverUrl.c_str(), m_addMethod, "(A{s:s,s:s,s:s,s:s,s:s,s:s}i)",
                           urlArray, "dir", downloadDir.c_str(), "split", "20", "max-connection-per-server",
                           "10", "min-split-size", "2M", "max-concurrent-downloads", "4",
                           "max-download-limit", m_downloadLimit.c_str(), static_cast<xmlrpc_int32>(1000000));
    xmlrpc_DECREF(urlArray);
    // After a fault the library leaves the answer undefined; it is not ours to drop.
    if (!ReportRpcResult(CallKind::Queue, resourceName))
        return false;

    const char* gid = nullptr;
    xmlrpc_read_string(&m_env, answer, &gid);
    xmlrpc_DECREF(answer);
    if (m_env.fault_occurred) {
        // Without a GID the download cannot be followed: no task, and the caller does not count it.
        Log(Format("aria2.addUri answer for %s is not a GID: %s (%d)\n", std::string(resourceName).c_str(),
                   m_env.fault_string ? m_env.fault_string : "", m_env.fault_code));
        xmlrpc_env_clean(&m_env);
        xmlrpc_env_init(&m_env);
        return false;
    }
    m_tasks.push_back(DownloadTask{gid, "d_init", std::string(resourceName), false});
    Console(stdout, Format("The DownloadGID is %s\n", gid));
    std::free(const_cast<char*>(gid));

    Log(Ansi("新任务下载,等待拷贝路径为 ") + std::string(targetDir) + " ......\n");
    Log(Ansi("任务 ") + m_tasks.back().gid + Ansi(" 下载到目录 ") +
        platform::ToAnsi(QString::fromStdString(downloadDir)) + "\n");
    return true;
}

std::string CAria2Controller::TellStatus(std::string_view gid)
{
    const std::string gidText(gid);
    xmlrpc_value* answer =
        xmlrpc_client_call(&m_env, m_settings.serverUrl.c_str(), m_statusMethod, "(s)", gidText.c_str());
    if (m_env.fault_occurred)
        return {}; // the answer is undefined after a fault
    std::string status;
    xmlrpc_value* member = nullptr;
    xmlrpc_struct_find_value(&m_env, answer, "status", &member);
    if (!m_env.fault_occurred && !member)
        xmlrpc_env_set_fault(&m_env, XMLRPC_PARSE_ERROR, "aria2.tellStatus answer has no status member");
    if (!m_env.fault_occurred) {
        const char* text = nullptr;
        xmlrpc_read_string(&m_env, member, &text);
        if (!m_env.fault_occurred) {
            status = text;
            std::free(const_cast<char*>(text));
        }
    }
    if (member)
        xmlrpc_DECREF(member);
    xmlrpc_DECREF(answer);
    return status;
}

void CAria2Controller::PollDownloads()
{
    const std::uint32_t now = Now();
    if (static_cast<std::uint32_t>(now - m_lastPoll) < kPollIntervalMs)
        return;
    m_lastPoll = now;
    if (!completionHandler)
        return;

    for (size_t i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i].status.empty() || m_tasks[i].status == "complete")
            continue;
        const std::string status = TellStatus(m_tasks[i].gid);
        if (m_env.fault_occurred || status.empty()) {
            // The task keeps its last status and is asked again next pass; the fault is
            // reported once per failing stretch so a dead aria2 does not fill the log.
            if (!m_env.fault_occurred)
                xmlrpc_env_set_fault(&m_env, XMLRPC_PARSE_ERROR, "empty status");
            if (!m_tasks[i].failing)
                ReportRpcResult(CallKind::Complete, m_tasks[i].resourceName);
            xmlrpc_env_clean(&m_env);
            xmlrpc_env_init(&m_env);
            m_tasks[i].failing = true;
            continue;
        }
        m_tasks[i].failing = false;
        m_tasks[i].status = status;
        if (status == "complete") {
            const std::string name = m_tasks[i].resourceName;
            ReportRpcResult(CallKind::Complete, name);
            completionHandler(name);
        }
    }
}

bool CAria2Controller::ReportRpcResult(CallKind kind, std::string_view text)
{
    const std::string caller(text);
    if (m_env.fault_occurred) {
        const char* fault = m_env.fault_string ? m_env.fault_string : "";
        const int code = m_env.fault_code;
        std::string message;
        switch (kind) {
        case CallKind::Init:
            message = Format("XML-RPC DownLoad Init Fault: %s (%d)\n", fault, code);
            break;
        case CallKind::Queue:
            message = Format("XML-RPC DownLoad Data: %s Fault: %s (%d)\n", caller.c_str(), fault, code);
            break;
        case CallKind::Complete:
            message =
                Format("XML-RPC DownLoad Data (%s) unknown Fault: %s (%d)\n", caller.c_str(), fault, code);
            break;
        }
        Console(stderr, message);
        Log(message);
        xmlrpc_env_clean(&m_env);
        xmlrpc_env_init(&m_env);
        return false;
    }
    switch (kind) {
    case CallKind::Init:
        Console(stderr, "XML-RPC DownLoad Init Success......\n");
        Log("XML-RPC DownLoad Init Success......\n");
        break;
    case CallKind::Queue: {
        const auto message = Format("XML-RPC Start DownLoad Data: %s Success......\n", caller.c_str());
        Console(stderr, message);
        Log(message);
        break;
    }
    case CallKind::Complete:
        Console(stderr, Format("XML-RPC  DownLoad Data: %s Success......\n", caller.c_str()));
        Log(Format("XML-RPC DownLoad Data: %s Success......\n", caller.c_str()));
        break;
    }
    return true;
}

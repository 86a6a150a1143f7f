/*
 * Turns aria2's reports and RPC faults into a DownloadFailure: FromStatus maps a download's
 * status, error code and message through KindOfAria2Error, and FromRpcFault asks Aria2RpcClient
 * whether the fault came from the transport. Both keep the raw words and the code as the detail.
 * Reason gives the player's text for the kind, and LogText joins it with that detail for the log.
 */
#include "DownloadFailure.h"

#include "launcher/download/Aria2RpcClient.h"

namespace {

// aria2's exit-status codes of a failed download (its manual, "EXIT STATUS").
constexpr int kAria2Unknown = 1;
constexpr int kAria2TimedOut = 2;
constexpr int kAria2NotFound = 3;
constexpr int kAria2TooManyNotFound = 4;
constexpr int kAria2NetworkProblem = 6;
constexpr int kAria2DiskFull = 9;
constexpr int kAria2FileExists = 13;
constexpr int kAria2CannotOpenFile = 15;
constexpr int kAria2CannotCreateFile = 16;
constexpr int kAria2FileIoError = 17;
constexpr int kAria2CannotCreateDirectory = 18;
constexpr int kAria2NameNotResolved = 19;

// Codes not listed, 0 among them, fall to Aria2Error, whose text shows the code itself.
DownloadFailure::Kind KindOfAria2Error(int code, const std::string& message)
{
    using Kind = DownloadFailure::Kind;
    switch (code) {
    case kAria2TimedOut:
        return Kind::TimedOut;
    case kAria2NotFound:
    case kAria2TooManyNotFound:
        return Kind::NotFound;
    case kAria2NetworkProblem:
    case kAria2NameNotResolved:
        return Kind::MirrorUnreachable;
    case kAria2DiskFull:
        return Kind::DiskFull;
    case kAria2FileExists:
    case kAria2CannotOpenFile:
    case kAria2CannotCreateFile:
    case kAria2FileIoError:
    case kAria2CannotCreateDirectory:
        return Kind::CannotWrite;
    case kAria2Unknown:
        // A refused or failed connection is reported under the unknown code.
        if (message.find("connection") != std::string::npos ||
            message.find("Connection") != std::string::npos)
            return Kind::MirrorUnreachable;
        // Example: code 1 with "Connection refused" was caught above as MirrorUnreachable; code 1
        // with any other message ends here.
        return Kind::Aria2Error;
    default:
        return Kind::Aria2Error;
    }
}

} // namespace

DownloadFailure::DownloadFailure(Kind kind, std::string detail, int code)
    : m_kind(kind), m_detail(std::move(detail)), m_code(code)
{
}

DownloadFailure DownloadFailure::FromStatus(const Aria2DownloadStatus& status)
{
    // Only the status "removed" is singled out; any other status is classified by its error code
    // and message.
    if (status.status == "removed")
        return DownloadFailure(Kind::Removed, "removed from aria2");
    // Example: code 3 with "Resource not found" gives NotFound with the detail "aria2 error 3:
    // Resource not found".
    return DownloadFailure(KindOfAria2Error(status.errorCode, status.errorMessage),
                           "aria2 error " + std::to_string(status.errorCode) + ": " + status.errorMessage,
                           status.errorCode);
}

DownloadFailure DownloadFailure::FromRpcFault(const platform::Error& fault)
{
    const Kind kind = Aria2RpcClient::IsTransportFault(fault) ? Kind::Aria2NotAnswering : Kind::Aria2Refused;
    // The detail is the fault's message with its code in brackets, and the code is kept for
    // Aria2Error-style texts.
    return DownloadFailure(kind, fault.message + " (" + std::to_string(fault.code) + ")", fault.code);
}

QString DownloadFailure::Reason() const
{
    switch (m_kind) {
    case Kind::Aria2NotStarted:
        return QStringLiteral("下载器启动失败");
    case Kind::Aria2NotAnswering:
        return QStringLiteral("下载器无响应");
    case Kind::Aria2Foreign:
        return QStringLiteral("下载器端口被其他程序占用");
    case Kind::Aria2Refused:
        return QStringLiteral("下载器拒绝了请求");
    case Kind::MirrorUnreachable:
        return QStringLiteral("无法连接下载服务器");
    case Kind::NotFound:
        return QStringLiteral("服务器上没有该文件");
    case Kind::TimedOut:
        return QStringLiteral("下载服务器没有响应");
    case Kind::DiskFull:
        return QStringLiteral("磁盘空间不足");
    case Kind::CannotWrite:
        return QStringLiteral("无法写入文件");
    case Kind::Aria2Error:
        // The %1 takes m_code, so an aria2 error with no kind of its own still shows its number.
        return QStringLiteral("下载器错误%1").arg(m_code);
    case Kind::Removed:
        return QStringLiteral("下载被取消");
    case Kind::ChecksumMismatch:
        return QStringLiteral("文件校验失败");
    case Kind::CannotReplace:
        return QStringLiteral("无法替换旧文件");
    }
    // Reached only for a value outside the enumerators, which gets an empty text.
    return {};
}

std::string DownloadFailure::LogText() const
{
    // Reason becomes UTF-8 through toStdString; m_detail is appended as it came.
    return Reason().toStdString() + " (" + m_detail + ")";
}

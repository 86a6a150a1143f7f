/*
 * Turns a patch outcome into the player-facing failure line, naming the server, a system error
 * code or the first failed file. It also formats the retry countdown. Describe picks the text by
 * how the run ended, and FilesNotUpdated with Reason turns the failed-file map into one line.
 */
#include "PatchFailureText.h"

#include <cerrno>

#include "platform/AnsiText.h"

namespace {

using End = autopatcher::PatchSession::End;

QString CannotConnect(int code, const QString& server)
{
    // code is an errno value; refused and timed-out connections get their own texts, and any other
    // code gets the general one.
    switch (code) {
    case ECONNREFUSED:
        return QStringLiteral("更新服务器%1拒绝连接").arg(server);
    case ETIMEDOUT:
        return QStringLiteral("连接更新服务器%1超时").arg(server);
    default:
        return QStringLiteral("无法连接更新服务器%1").arg(server);
    }
}

QString FilesNotUpdated(const autopatcher::PatchSession::Outcome& outcome)
{
    if (outcome.failedFiles.empty())
        return QStringLiteral("更新失败");
    // The map's first entry, the smallest name, stands for all of them; names are GBK bytes
    // converted for display.
    const auto& [name, why] = *outcome.failedFiles.begin();
    const QString file = platform::FromAnsi(name);
    const QString reason = PatchFailureText::Reason(why);
    if (outcome.failedFiles.size() == 1)
        return QStringLiteral("无法更新文件%1(%2)").arg(file, reason);
    // With several failures, for example three, the line gives the first name, the count 3 and the
    // first file's reason.
    return QStringLiteral("无法更新文件%1等%2个文件(%3)")
        .arg(file)
        .arg(outcome.failedFiles.size())
        .arg(reason);
}

} // namespace

QString PatchFailureText::Describe(const autopatcher::PatchSession::Outcome& outcome, const QString& server)
{
    switch (outcome.end) {
    case End::CannotConnect:
        return CannotConnect(outcome.code, server);
    case End::NotAutopatcher:
        return QStringLiteral("%1不是更新服务器").arg(server);
    case End::ConnectionLost:
        return QStringLiteral("与更新服务器%1的连接已断开").arg(server);
    case End::Stalled:
        return QStringLiteral("更新服务器%1长时间没有响应").arg(server);
    case End::RepositoryError:
        return QStringLiteral("更新错误:") + platform::FromAnsi(outcome.detail);
    case End::FilesNotUpdated:
        return FilesNotUpdated(outcome);
    case End::RequestRefused:
        return QStringLiteral("更新失败");
    case End::TransportFailed:
        return QStringLiteral("开启TCP链接失败,端口是否被占用?");
    case End::Finished:
    case End::RestartNeeded:
    case End::Stopped:
        break;
    }
    // Finished, RestartNeeded and Stopped are not failures and get an empty text.
    return {};
}

QString PatchFailureText::WithCountdown(const QString& failure, std::chrono::milliseconds left)
{
    // Rounded up so the countdown never shows 0 while time remains: 1500 ms shows 2, 1000 ms shows
    // 1, and 1 ms shows 1.
    const long long seconds = left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
    return QStringLiteral("%1,%2秒后重试...").arg(failure).arg(seconds);
}

QString PatchFailureText::Reason(const platform::Error& error)
{
    switch (error.code) {
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("没有写入权限");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足");
    case EIO:
        return QStringLiteral("磁盘读写错误");
    case ENAMETOOLONG:
        return QStringLiteral("文件名太长");
    // A code of 0 carries no system error, so the cause is put down to the file the server sent.
    case 0:
        return QStringLiteral("服务器发送的文件有误");
    default:
        return QStringLiteral("写入失败");
    }
}

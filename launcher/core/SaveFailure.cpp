/*
 * Builds the message shown when settings cannot be saved: the file's path plus a reason chosen
 * from the errno value.
 */
#include "SaveFailure.h"

#include <QString>
#include <cerrno>
#include <cstring>

namespace {

QString Reason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QStringLiteral("没有写入权限");
    case EROFS:
        return QStringLiteral("磁盘是只读的");
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return QStringLiteral("磁盘空间不足");
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("文件夹不存在");
    // No error code recorded: the generic reason, without any system text.
    case 0:
        return QStringLiteral("写入失败");
    default:
        // Other codes add the system's own description, decoded from the local 8-bit encoding.
        return QStringLiteral("写入失败(%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace

std::string SaveFailureText(const std::filesystem::path& file, int error)
{
    return QStringLiteral("无法保存设置到 %1:\n%2。请检查后再点击\"确定\",或点击\"取消\"放弃修改。")
        .arg(QString::fromStdString(file.string()), Reason(error))
        .toStdString();
}

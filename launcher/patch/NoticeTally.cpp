/*
 * Counts file notices per kind in a fixed array and supplies two pieces of wording: the words
 * before a file's own log line and the label before each kind's count in the summary. kWords fixes
 * both the wording and the summary order, while m_counts is indexed by the kind's numeric value.
 */
#include "NoticeTally.h"

#include <QStringList>
#include <iterator>

namespace {

using Kind = autopatcher::FileNotice::Kind;

struct KindWords
{
    Kind kind;
    const char* line;  // before the file's name on its own line
    const char* label; // before the count in the summary
};

// In the order a file meets them: arrival, installation, the failures.
constexpr KindWords kWords[] = {
    {Kind::Downloaded, "收到文件 ", "收到文件"},
    {Kind::DownloadedPatch, "收到补丁 ", "收到补丁"},
    {Kind::Written, "已写入文件 ", "已写入文件"},
    {Kind::Patched, "已更新文件 ", "已更新文件"},
    {Kind::CopyOnRestart, "文件正在使用,重启后替换: ", "重启后替换"},
    {Kind::WriteFailure, "无法写入文件 ", "无法写入"},
    {Kind::PatchTargetMissing, "要更新的文件不存在: ", "要更新的文件不存在"},
    {Kind::PatchFailure, "补丁无法应用: ", "补丁无法应用"},
    {Kind::ChecksumFailure, "文件校验失败: ", "校验失败"},
    {Kind::Other, "文件通知: ", "其他通知"},
};

std::size_t Index(Kind kind)
{
    // The enum's value is the array position, the same one the header uses for kKinds.
    return static_cast<std::size_t>(kind);
}

} // namespace

bool NoticeTally::Count(Kind kind)
{
    // A kind past the array falls into Other's slot; the increment comes before the compare, so
    // the 100th notice of a kind is the last to get a line.
    const std::size_t i = Index(kind) < kKinds ? Index(kind) : Index(Kind::Other);
    return ++m_counts[i] <= kLinesPerKind;
}

QString NoticeTally::Summary() const
{
    QStringList parts;
    bool cut = false;
    for (const KindWords& words : kWords) {
        const std::uint32_t count = m_counts[Index(words.kind)];
        if (count == 0)
            continue;
        parts << QStringLiteral("%1 %2").arg(QString::fromUtf8(words.label)).arg(count);
        // cut records whether any kind went past the limit, which adds the note at the end.
        cut = cut || count > kLinesPerKind;
    }
    if (parts.isEmpty())
        return {};
    QString summary = QStringLiteral("本次文件通知: ") + parts.join(QStringLiteral(", "));
    if (cut)
        summary += QStringLiteral("(每类只逐条记录前%1条)").arg(kLinesPerKind);
    return summary;
}

const char* NoticeTally::LineWords(Kind kind)
{
    for (const KindWords& words : kWords) {
        if (words.kind == kind)
            return words.line;
    }
    // A kind missing from kWords gets the words of the table's last row, Other's.
    return std::end(kWords)[-1].line; // Other's
}

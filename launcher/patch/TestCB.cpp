/*
 * Turns patch file notices into status lines and progress fractions on the progress object and its
 * StatusModel. A Downloaded notice bumps the download count, sets the count line and the overall
 * fraction, and shows the file as complete. A Written notice bumps the verify count and shows its
 * percentage on the percent line and the file name on the status line. Of the other notice kinds,
 * those with a known prefix only print that prefix to standard output. OnFileProgress sets the
 * count line only when TakeFirstProgress returns true, then sets the part percentage and the name.
 */
#include "TestCB.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CPatchProgress.h"
#include "launcher/core/StatusModel.h"
#include "platform/AnsiText.h"

namespace {

// snprintf cuts any longer text to fit, and names are held to 65 characters.
constexpr size_t kTextBufferSize = 100;

// part × 100 ÷ whole, cut towards zero. The product is taken in 64 bits so that huge part
// counts cannot wrap, a zero whole gives 0 instead of a division fault, and a part beyond the
// whole is held at 100 so that the bars stay within 0..1.
uint32_t Percent(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 0;
    // Worked example: part 3 of whole 8 gives 300 / 8 = 37.
    const uint64_t p = part * 100 / whole;
    return p > 100 ? 100 : static_cast<uint32_t>(p);
}

float Fraction(uint32_t percent)
{
    // The division is done in double, so 37 gives 0.37 and not the 0 that integer division would
    // give.
    return static_cast<float>(percent / 100.0);
}

const std::string& VerifyPrefix()
{
    // Converted on first use and kept for the run, so each Written notice reuses the same bytes.
    static const std::string prefix = platform::ToAnsi(QStringLiteral(" 验证文件:"));
    return prefix;
}

using Kind = autopatcher::FileNotice::Kind;

const char* StandardOutputPrefix(Kind kind)
{
    switch (kind) {
    case Kind::Patched:
        return "Patched: ";
    case Kind::WriteFailure:
        return "Write Failure: ";
    case Kind::PatchTargetMissing:
        return "Patch target missing: ";
    case Kind::PatchFailure:
        return "Patch process failure: ";
    case Kind::ChecksumFailure:
        return "Patch checksum failure: ";
    case Kind::CopyOnRestart:
        return "Copy pending restart: ";
    case Kind::DownloadedPatch:
        return "Downloaded Patch: ";
    // Downloaded, Written and any other kind print nothing.
    default:
        return nullptr;
    }
}

} // namespace

void TestCB::OnFile(const autopatcher::FileNotice& notice)
{
    StatusModel& model = m_progress.Model();
    const unsigned n = notice.setSize;
    char text[kTextBufferSize];

    switch (notice.kind) {
    case Kind::Downloaded: {
        const int d = m_progress.CountDownloadedFile();
        // setSize is the whole here: the 3rd download of 12 gives 25% overall.
        const uint32_t p = Percent(static_cast<uint64_t>(d), n);
        std::snprintf(text, sizeof text, "%d/%d", d, static_cast<int>(n));
        m_progress.SetStatusText(StatusModel::CountLine, text);
        model.overallProgress.store(Fraction(p));
        // A finished download shows the file bar full, whatever part progress came before it.
        m_progress.SetStatusText(StatusModel::PercentLine, "100%");
        model.fileProgress.store(1.0f);
        break;
    }
    case Kind::Written: {
        const int v = m_progress.CountVerifiedFile();
        const uint32_t p = Percent(static_cast<uint64_t>(v), n);
        std::snprintf(text, sizeof text, "%d%%", static_cast<int>(p));
        m_progress.SetStatusText(StatusModel::PercentLine, text);
        model.fileProgress.store(Fraction(p));
        // The name is cut to 65 characters after the prefix.
        std::snprintf(text, sizeof text, "%s%.65s", VerifyPrefix().c_str(), notice.name.c_str());
        m_progress.SetStatusText(StatusModel::StatusLine, text);
        break;
    }
    default:
        if (const char* prefix = StandardOutputPrefix(notice.kind))
            std::fputs(prefix, stdout);
        break;
    }
}

void TestCB::OnFileProgress(const autopatcher::FileProgress& progress)
{
    const autopatcher::FileNotice& file = progress.file;
    StatusModel& model = m_progress.Model();
    char text[kTextBufferSize];

    if (m_progress.TakeFirstProgress()) {
        // index counts from zero, so the first file shows as 1/n.
        std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(file.index + 1),
                      static_cast<int>(file.setSize));
        m_progress.SetStatusText(StatusModel::CountLine, text);
    }
    // A partTotal of 0 gives 0% through Percent.
    const uint32_t p = Percent(progress.partCount, progress.partTotal);
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(p));
    m_progress.SetStatusText(StatusModel::PercentLine, text);
    model.fileProgress.store(Fraction(p));
    std::snprintf(text, sizeof text, "%.65s", file.name.c_str());
    m_progress.SetStatusText(StatusModel::StatusLine, text);
}

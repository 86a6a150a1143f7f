#include "TestCB.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AutopatcherPatchContext.h"
#include "CPatchProgress.h"
#include "launcher/core/StatusModel.h"
#include "platform/AnsiText.h"

namespace {

constexpr size_t kTextBufferSize = 100;

// part × 100 ÷ whole, cut towards zero. The product is taken in 64 bits so that huge part
// counts cannot wrap, a zero whole gives 0 instead of a division fault, and a part beyond the
// whole is held at 100 so that the bars stay within 0..1.
uint32_t Percent(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 0;
    const uint64_t p = part * 100 / whole;
    return p > 100 ? 100 : static_cast<uint32_t>(p);
}

float Fraction(uint32_t percent)
{
    return static_cast<float>(percent / 100.0);
}

const std::string& VerifyPrefix()
{
    static const std::string prefix = platform::ToAnsi(QStringLiteral(" 验证文件:"));
    return prefix;
}

const char* StandardOutputPrefix(unsigned char kind)
{
    switch (kind) {
    case PC_HASH_1_WITH_PATCH:
    case PC_HASH_2_WITH_PATCH:
        return "Patched: ";
    case PC_ERROR_FILE_WRITE_FAILURE:
        return "Write Failure: ";
    case PC_ERROR_PATCH_TARGET_MISSING:
        return "Patch target missing: ";
    case PC_ERROR_PATCH_APPLICATION_FAILURE:
        return "Patch process failure: ";
    case PC_ERROR_PATCH_RESULT_CHECKSUM_FAILURE:
        return "Patch checksum failure: ";
    case PC_NOTICE_WILL_COPY_ON_RESTART:
        return "Copy pending restart: ";
    case PC_NOTICE_FILE_DOWNLOADED_PATCH:
        return "Downloaded Patch: ";
    default:
        return nullptr;
    }
}

} // namespace

bool TestCB::OnFile(OnFileStruct* onFileStruct)
{
    if (onFileStruct == nullptr)
        return false;
    StatusModel& model = m_progress.Model();
    const unsigned n = onFileStruct->numberOfFilesInThisSet;
    char text[kTextBufferSize];

    switch (onFileStruct->context.op) {
    case PC_NOTICE_FILE_DOWNLOADED: {
        const int d = m_progress.CountDownloadedFile();
        const uint32_t p = Percent(static_cast<uint64_t>(d), n);
        std::snprintf(text, sizeof text, "%d/%d", d, static_cast<int>(n));
        m_progress.SetStatusText(StatusModel::CountLine, text);
        model.overallProgress.store(Fraction(p));
        m_progress.SetStatusText(StatusModel::PercentLine, "100%");
        model.fileProgress.store(1.0f);
        break;
    }
    case PC_WRITE_FILE: {
        const int v = m_progress.CountVerifiedFile();
        const uint32_t p = Percent(static_cast<uint64_t>(v), n);
        std::snprintf(text, sizeof text, "%d%%", static_cast<int>(p));
        m_progress.SetStatusText(StatusModel::PercentLine, text);
        model.fileProgress.store(Fraction(p));
        std::snprintf(text, sizeof text, "%s%.65s", VerifyPrefix().c_str(), onFileStruct->fileName);
        m_progress.SetStatusText(StatusModel::StatusLine, text);
        break;
    }
    default:
        if (const char* prefix = StandardOutputPrefix(onFileStruct->context.op))
            std::fputs(prefix, stdout);
        break;
    }
    return false;
}

void TestCB::OnFileProgress(FileProgressStruct* fps)
{
    if (fps == nullptr || fps->onFileStruct == nullptr)
        return;
    const OnFileStruct& file = *fps->onFileStruct;
    StatusModel& model = m_progress.Model();
    char text[kTextBufferSize];

    if (m_progress.TakeFirstProgress()) {
        std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(file.fileIndex + 1),
                      static_cast<int>(file.numberOfFilesInThisSet));
        m_progress.SetStatusText(StatusModel::CountLine, text);
    }
    const uint32_t p = Percent(fps->partCount, fps->partTotal);
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(p));
    m_progress.SetStatusText(StatusModel::PercentLine, text);
    model.fileProgress.store(Fraction(p));
    std::snprintf(text, sizeof text, "%.65s", file.fileName);
    m_progress.SetStatusText(StatusModel::StatusLine, text);
}

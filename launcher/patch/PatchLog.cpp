/*
 * Writes the patch trace through a DownloaderLog and rotates the file by size when it is opened.
 */
#include "PatchLog.h"

#include <QString>
#include <system_error>

#include "platform/AnsiText.h"

PatchLog::PatchLog(std::filesystem::path file) : m_file(std::move(file)), m_log(m_file.string())
{
    m_log.SetEcho(nullptr);
}

void PatchLog::Rotate()
{
    std::error_code ec;
    // file_size reports an error as the largest value, which would pass the size test, so ec is
    // checked after it; a failed rename is ignored.
    if (std::filesystem::is_regular_file(m_file, ec) &&
        std::filesystem::file_size(m_file, ec) > kRotateBytes && !ec)
        std::filesystem::rename(m_file, m_file.string() + kPreviousSuffix, ec);
}

void PatchLog::Write(std::string_view ansiText)
{
    const std::string text(ansiText);
    // The text is passed as a %s argument, so percent signs in it are printed as they are.
    m_log.Write("%s", text.c_str());
}

void PatchLog::Write(const char* utf8Text, std::string_view ansiTail)
{
    Write(platform::ToAnsi(QString::fromUtf8(utf8Text)) + std::string(ansiTail));
}

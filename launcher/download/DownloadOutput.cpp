/*
 * Converts texts between UTF-8 and GBK through QString and the platform's ANSI helpers, for the
 * downloader log and the console.
 */
#include "DownloadOutput.h"

#include <QByteArray>
#include <QString>

#include "launcher/core/DownloaderLog.h"
#include "platform/AnsiText.h"

std::string Ansi(const std::string& utf8)
{
    return platform::ToAnsi(QString::fromStdString(utf8));
}

void LogLine(const std::string& ansiText)
{
    // The text is passed as a "%s" argument, so a percent sign in it is written, not read as a
    // format.
    WriteDownloaderLog("%s", ansiText.c_str());
}

void ConsoleLine(std::FILE* stream, const std::string& ansiText)
{
    const QByteArray utf8 = platform::FromAnsi(ansiText).toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    // Flushed at once, so each line appears before any later output.
    std::fflush(stream);
}

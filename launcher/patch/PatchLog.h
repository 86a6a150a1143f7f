#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/core/DownloaderLog.h"

// The patch worker's trace, beside downloader.log and in its line layout: "patcher.log" in the
// install directory. Rotated once per launcher run, when it is opened: a file past 1 MiB becomes
// "patcher.log.1" (replacing the one before) and a new file starts.
class PatchLog
{
public:
    static constexpr const char* kFileName = "patcher.log";
    static constexpr const char* kPreviousSuffix = ".1";
    static constexpr std::uintmax_t kRotateBytes = 1u << 20;

    explicit PatchLog(std::filesystem::path file);

    // Rotates the file if it has grown too large; failures leave it as it is.
    void Rotate();
    // One entry; `ansiText` is GBK bytes, Chinese texts are given as UTF-8 and converted.
    void Write(std::string_view ansiText);
    void Write(const char* utf8Text, std::string_view ansiTail);

    // For exact entries in tests.
    DownloaderLog& Entries() { return m_log; }

private:
    std::filesystem::path m_file;
    DownloaderLog m_log;
};

#include "StagedDownload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "launcher/download/FileMd5.h"

std::filesystem::path StagedDownload::Staged() const
{
    return m_target.string() + std::string(kSuffix);
}

std::optional<DownloadFailure> StagedDownload::Install(std::string_view md5Hex) const
{
    const std::filesystem::path staged = Staged();
    if (!md5Hex.empty()) {
        const std::string digest = FileMd5Hex(staged);
        // The same digest whatever the case of its letters; the list is not always lowercase.
        std::string listed(md5Hex);
        std::transform(listed.begin(), listed.end(), listed.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (digest != listed) {
            Discard();
            return DownloadFailure(DownloadFailure::Kind::ChecksumMismatch,
                                   "MD5 " + digest + ", listed " + std::string(md5Hex));
        }
    }
    // On disk before the rename, so a crash cannot leave an empty file in the old one's place.
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (::rename(staged.c_str(), m_target.c_str()) != 0) {
        const int error = errno;
        return DownloadFailure(DownloadFailure::Kind::CannotReplace,
                               "rename " + staged.string() + ": " + std::strerror(error), error);
    }
    return std::nullopt;
}

void StagedDownload::Discard() const
{
    std::error_code ec;
    std::filesystem::remove(Staged(), ec);
    std::filesystem::remove(Staged().string() + ".aria2", ec);
}

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "launcher/download/DownloadFailure.h"

// A core resource is downloaded under a temporary name beside its place and takes that place
// only once it has arrived whole with the listed MD5, so a stale file stays usable until its
// replacement is good, and a failed download leaves nothing in its place.
class StagedDownload
{
public:
    explicit StagedDownload(std::filesystem::path target) : m_target(std::move(target)) {}

    static constexpr std::string_view kSuffix = ".download";

    const std::filesystem::path& Target() const { return m_target; }
    std::filesystem::path Staged() const;

    // Checks the staged file's MD5 against `md5Hex` (no check when it is empty), makes it
    // durable and renames it over the target. Nothing on success; otherwise why not, and a
    // staged file with the wrong content is removed so the next try starts afresh.
    std::optional<DownloadFailure> Install(std::string_view md5Hex) const;
    // Removes the staged file and aria2's control file beside it.
    void Discard() const;

private:
    std::filesystem::path m_target;
};

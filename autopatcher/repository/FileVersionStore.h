#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "autopatcher/repository/AppIndex.h"
#include "autopatcher/repository/VersionStore.h"

namespace autopatcher {

class Repository;

// The versions a Repository keeps on disk. Each application's index is read once and again
// whenever its file changes (a publisher renames a new index into place), so a server sees a
// publication at its next call, whichever process published it.
class FileVersionStore : public VersionStore
{
public:
    explicit FileVersionStore(const Repository& repository);

    platform::Status ChangesSince(const std::string& app, double date, ChangeVisitor& visitor) override;
    platform::Result<double> ServerDate(const std::string& app) override;
    platform::Result<FileOffer> Offer(const std::string& app, const FileQuery& file) override;
    platform::Result<std::vector<FileOffer>> OfferAll(const std::string& app,
                                                      const std::vector<FileQuery>& files) override;
    platform::Status Read(const std::string& content, std::uint64_t offset,
                          std::span<std::uint8_t> into) override;
    platform::Result<int> OpenFile(const std::string& content) override;

private:
    // An index as loaded, with the stamps of the file it came from.
    struct Snapshot
    {
        AppIndex index;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0;
    };

    platform::Result<std::shared_ptr<const Snapshot>> Load(const std::string& app);
    FileOffer OfferFrom(const AppIndex& index, const std::string& appDir, const FileQuery& file) const;
    static double DateFor(const AppIndex& index);

    const Repository& m_repository;
    std::mutex m_mutex; // guards m_snapshots; held while an index loads, so it loads once
    std::map<std::string, std::shared_ptr<const Snapshot>> m_snapshots;
};

} // namespace autopatcher

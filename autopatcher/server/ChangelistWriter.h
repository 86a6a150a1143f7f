#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "autopatcher/repository/VersionStore.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

// Writes the answer to a changelist request as the store lists it, entry by entry: a deletion
// list when anything was deleted, then the creation list, or a dated FINISHED when nothing
// changed. Refuses a list longer than `maxEntries`.
class ChangelistWriter : public ChangeVisitor
{
public:
    explicit ChangelistWriter(std::size_t maxEntries) : m_maxEntries(maxEntries) {}

    bool Begin(double serverDate, std::size_t changed, std::size_t deleted) override;
    void Deleted(const std::string& name) override;
    void Changed(const ListedFile& file) override;

    bool TooLong() const { return m_changed > m_maxEntries || m_deleted > m_maxEntries; }
    std::size_t ChangedCount() const { return m_changed; }
    std::size_t DeletedCount() const { return m_deleted; }
    // The messages in the order they go out, or why the store's list cannot be sent.
    platform::Result<std::vector<Bytes>> Messages();

private:
    const std::size_t m_maxEntries;
    double m_serverDate = 0;
    std::size_t m_changed = 0, m_deleted = 0;
    std::optional<ListWriter> m_deletions, m_creations;
};

} // namespace autopatcher

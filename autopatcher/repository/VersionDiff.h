#pragma once

#include <string>
#include <vector>

#include "autopatcher/repository/AppIndex.h"

namespace autopatcher {

// What a publication changes: the files of the next version that are new or differ from the
// current one, and the names the current version has that the next one lacks. Names compare
// byte for byte.
class VersionDiff
{
public:
    // Both lists sorted by name. Contents are equal when their SHA-256 is, or, where a side
    // knows only RakNet's hash (a database RakNet wrote), when hash and size are.
    static VersionDiff Between(const std::vector<FileRecord>& current, const std::vector<FileRecord>& next);

    bool Empty() const { return m_changed.empty() && m_deleted.empty(); }
    const std::vector<FileRecord>& Changed() const { return m_changed; }
    const std::vector<std::string>& Deleted() const { return m_deleted; }

private:
    std::vector<FileRecord> m_changed;
    std::vector<std::string> m_deleted;
};

} // namespace autopatcher

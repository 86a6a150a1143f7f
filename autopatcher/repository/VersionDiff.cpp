/*
 * Compares two versions' file lists, both sorted by name, in one merged pass.
 */
#include "autopatcher/repository/VersionDiff.h"

namespace autopatcher {

namespace {

// SHA-256 decides when both sides have one; otherwise RakNet hash and size must both match.
bool SameContent(const FileRecord& a, const FileRecord& b)
{
    if (!a.object.empty() && !b.object.empty())
        return a.object == b.object;
    return a.hash == b.hash && a.size == b.size;
}

} // namespace

VersionDiff VersionDiff::Between(const std::vector<FileRecord>& current, const std::vector<FileRecord>& next)
{
    VersionDiff diff;
    auto c = current.begin();
    auto n = next.begin();
    while (c != current.end() || n != next.end()) {
        // A name only in current is deleted, a name only in next is changed, and a shared name is
        // changed if its content differs: current {a,b} and next {b,c} give a deleted and c
        // changed.
        if (n == next.end() || (c != current.end() && c->name < n->name)) {
            diff.m_deleted.push_back(c->name);
            ++c;
        } else if (c == current.end() || n->name < c->name) {
            diff.m_changed.push_back(*n);
            ++n;
        } else {
            if (!SameContent(*c, *n))
                diff.m_changed.push_back(*n);
            ++c;
            ++n;
        }
    }
    return diff;
}

} // namespace autopatcher

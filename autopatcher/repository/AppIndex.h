#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace autopatcher {

// The published versions of one application as the repository's index file keeps them: each
// version is a full manifest (name, content object, RakNet hash, size) with its publication date.
struct FileRecord
{
    std::string name;   // relative, '/'-separated, as the client sees it
    std::string object; // SHA-256 of the content, hex: the content's file name in the store
    std::uint32_t hash = 0;
    std::uint64_t size = 0;
    bool operator==(const FileRecord&) const = default;
};

struct VersionRecord
{
    int number = 0;
    double date = 0;               // whole seconds since 1970, strictly increasing over versions
    std::vector<FileRecord> files; // sorted by name
};

// What a client with a given last-update date must fetch and delete.
struct Changes
{
    std::vector<FileRecord> changed; // new or different since the date
    std::vector<std::string> deleted;
};

class AppIndex
{
public:
    platform::Status Load(const std::string& path);
    // Written beside the old one and renamed over it, so readers see either index whole.
    platform::Status Save(const std::string& path) const;

    const std::vector<VersionRecord>& Versions() const { return m_versions; }
    const VersionRecord* Current() const { return m_versions.empty() ? nullptr : &m_versions.back(); }
    double NewestDate() const { return m_versions.empty() ? 0 : m_versions.back().date; }
    void Add(VersionRecord version);
    // Gives the newest version the date it becomes visible with.
    void RedateNewest(double date);

    // Date 0 means the client has nothing: every current file, and every name any version had
    // that the current one lacks. Otherwise the comparison is with the newest version published
    // at or before the date, and deletions cover every name that version or a later one had.
    Changes ChangesSince(double date) const;
    // The same without copying records: pointers into this index, valid while it is unchanged.
    void ChangesSince(double date, std::vector<const FileRecord*>& changed,
                      std::vector<std::string>& deleted) const;

    const FileRecord* FindCurrent(const std::string& name) const;
    // Distinct contents the name had in versions before the current one, newest first.
    std::vector<FileRecord> OlderContents(const std::string& name) const;

private:
    std::vector<VersionRecord> m_versions;
};

// Percent-escapes bytes that would break a whitespace-separated line (and '%' itself).
std::string EscapeField(const std::string& raw);
bool UnescapeField(const std::string& escaped, std::string& raw);

} // namespace autopatcher

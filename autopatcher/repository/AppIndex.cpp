/*
 * Keeps an application's published versions and stores them as a text file: a magic first line,
 * then for each version a "version <number> <date>" line followed by one "file <name> <object>
 * <hash> <size>" line per file, with names percent-escaped so each line splits on whitespace. Load
 * accepts only rising numbers and dates, and strictly rising names within a version. Add sorts
 * names, so every lookup can binary search a manifest. ChangesSince compares the newest version
 * with the one a client is taken to hold.
 */
#include "autopatcher/repository/AppIndex.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace autopatcher {

namespace {

constexpr const char* kMagic = "autopatch-index 1";

// True only for exactly len hex digits of either case; the cast keeps bytes above 0x7f from
// reaching isxdigit as negative values.
bool IsHex(const std::string& s, std::size_t len)
{
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace

// "a b" is written as "a%20b", so the result never holds whitespace.
std::string EscapeField(const std::string& raw)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Either hex case is accepted, and other bytes pass through unchanged. On false, raw keeps what
// was decoded before the bad escape.
bool UnescapeField(const std::string& escaped, std::string& raw)
{
    raw.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            raw += escaped[i];
            continue;
        }
        // A '%' needs characters at i+1 and i+2, so "a%2" fails here.
        if (i + 2 >= escaped.size())
            return false;
        const std::string hex = escaped.substr(i + 1, 2);
        if (!IsHex(hex, 2))
            return false;
        raw += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

platform::Status AppIndex::Load(const std::string& path)
{
    // Cleared first, so a failed load leaves only the versions read before the bad line.
    m_versions.clear();
    std::ifstream in(path);
    if (!in)
        return platform::Fail("cannot read " + path);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return platform::Fail(path + ": not an autopatch index");
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty())
            continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (kind == "version") {
            VersionRecord v;
            fields >> v.number >> v.date;
            // Numbers and dates must both rise strictly. ChangesSince relies on rising dates when
            // it takes the last match as the newest version at or before a date.
            if (!fields || (!m_versions.empty() &&
                            (v.number <= m_versions.back().number || v.date <= m_versions.back().date)))
                return platform::Fail(where + "bad version line");
            m_versions.push_back(std::move(v));
        } else if (kind == "file") {
            std::string name, hash;
            FileRecord f;
            fields >> name >> f.object >> hash >> f.size;
            // A file line belongs to the last version line, so one before any version is rejected,
            // as is an empty name, an object that is not 64 hex digits or a hash that is not 8.
            if (!fields || m_versions.empty() || !UnescapeField(name, f.name) || f.name.empty() ||
                !IsHex(f.object, 64) || !IsHex(hash, 8))
                return platform::Fail(where + "bad file line");
            f.hash = static_cast<std::uint32_t>(std::stoul(hash, nullptr, 16));
            auto& files = m_versions.back().files;
            // Strictly rising names keep the binary searches valid and reject a name listed twice
            // in one version.
            if (!files.empty() && !(files.back().name < f.name))
                return platform::Fail(where + "file lines out of order");
            files.push_back(std::move(f));
        } else {
            return platform::Fail(where + "unknown line");
        }
    }
    return {};
}

platform::Status AppIndex::Save(const std::string& path) const
{
    std::ostringstream out;
    out << kMagic << '\n';
    for (const VersionRecord& v : m_versions) {
        // Dates are written as whole seconds, so a fractional date loses its fraction on reload.
        out << "version " << v.number << ' ' << static_cast<std::int64_t>(v.date) << '\n';
        for (const FileRecord& f : v.files) {
            char hash[9];
            std::snprintf(hash, sizeof hash, "%08" PRIx32, f.hash);
            out << "file " << EscapeField(f.name) << ' ' << f.object << ' ' << hash << ' ' << f.size << '\n';
        }
    }
    const std::string text = out.str();
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return platform::Fail("cannot write " + tmp);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // fsync before rename makes sure the renamed file's contents are on disk. On any failure the
    // temporary file is removed and the index at path is left as it was.
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return platform::Fail("cannot write " + path);
    }
    return {};
}

void AppIndex::Add(VersionRecord version)
{
    // Gives the name order the binary searches need; number and date order are left to the caller,
    // and Load rejects a saved file that breaks them.
    std::sort(version.files.begin(), version.files.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
    m_versions.push_back(std::move(version));
}

void AppIndex::RedateNewest(double date)
{
    if (!m_versions.empty())
        m_versions.back().date = date;
}

Changes AppIndex::ChangesSince(double date) const
{
    Changes out;
    std::vector<const FileRecord*> changed;
    ChangesSince(date, changed, out.deleted);
    out.changed.reserve(changed.size());
    for (const FileRecord* f : changed)
        out.changed.push_back(*f);
    return out;
}

void AppIndex::ChangesSince(double date, std::vector<const FileRecord*>& changed,
                            std::vector<std::string>& deleted) const
{
    changed.clear();
    deleted.clear();
    const VersionRecord* current = Current();
    if (!current)
        return;
    // The version the client is assumed to hold, and the first version it may have missed.
    const VersionRecord* base = nullptr;
    std::size_t firstMissed = 0;
    // A date of 0 or below, or one before the first version, leaves base null: every current file
    // counts as changed, and deletions scan every older version.
    if (date > 0) {
        for (std::size_t i = 0; i < m_versions.size(); ++i) {
            if (m_versions[i].date <= date) {
                base = &m_versions[i];
                firstMissed = i;
            }
        }
    }
    // Files count as the same only when name and object match. Example: version 1 (date 100: a,
    // b), 2 (200: a, c), 3 (300: new a, c). For date 150, base is version 1, so a and c are
    // changed.
    for (const FileRecord& f : current->files) {
        bool same = false;
        if (base) {
            auto it = std::lower_bound(base->files.begin(), base->files.end(), f.name,
                                       [](const FileRecord& r, const std::string& n) { return r.name < n; });
            same = it != base->files.end() && it->name == f.name && it->object == f.object;
        }
        if (!same)
            changed.push_back(&f);
    }
    std::set<std::string> gone;
    // Runs from the base up to, but not including, the current version. In the example, date 150
    // deletes b, while date 250 (base version 2) deletes nothing. The set sorts the names and
    // removes duplicates.
    for (std::size_t i = firstMissed; i + 1 < m_versions.size(); ++i)
        for (const FileRecord& f : m_versions[i].files)
            if (!FindCurrent(f.name))
                gone.insert(f.name);
    deleted.assign(gone.begin(), gone.end());
}

const FileRecord* AppIndex::FindCurrent(const std::string& name) const
{
    const VersionRecord* current = Current();
    if (!current)
        return nullptr;
    auto it = std::lower_bound(current->files.begin(), current->files.end(), name,
                               [](const FileRecord& r, const std::string& n) { return r.name < n; });
    return it != current->files.end() && it->name == name ? &*it : nullptr;
}

std::vector<FileRecord> AppIndex::OlderContents(const std::string& name) const
{
    std::vector<FileRecord> out;
    const FileRecord* current = FindCurrent(name);
    // Reads versions size-2 down to 0, so the current version is excluded and the order is newest
    // first.
    for (std::size_t i = m_versions.size(); i-- > 1;) {
        const auto& files = m_versions[i - 1].files;
        auto it = std::lower_bound(files.begin(), files.end(), name,
                                   [](const FileRecord& r, const std::string& n) { return r.name < n; });
        // If the name is not current, every older content qualifies.
        if (it == files.end() || it->name != name || (current && it->object == current->object))
            continue;
        if (std::none_of(out.begin(), out.end(), [&](const FileRecord& r) { return r.object == it->object; }))
            out.push_back(*it);
    }
    return out;
}

} // namespace autopatcher

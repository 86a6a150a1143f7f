#include "PrivateProfile.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Hand-written: no Linux library edits INI files in place the Windows way (QSettings rewrites them).

namespace platform {

namespace {

constexpr size_t kValueBufferSize = 260; // the callers' buffer: 259 bytes and the terminator

// One write at a time within the process, so two writers do not lose each other's change.
std::mutex g_writeMutex;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsGbkLeadByte(unsigned char c)
{
    return c >= 0x81 && c <= 0xfe;
}

// Names passed in lose their spaces only, as on Windows (a tab stays part of the name).
std::string_view TrimSpaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters match without regard to case; a double-byte character matches only itself
// (its trail byte may fall in the ASCII letter range and must not be folded).
bool NamesEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (IsGbkLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1])
                return false;
            ++i;
            continue;
        }
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

// Cuts to what fits the callers' buffer, never leaving half a double-byte character behind.
std::string CutToBuffer(std::string_view text)
{
    const size_t limit = kValueBufferSize - 1;
    if (text.size() <= limit)
        return std::string(text);
    size_t end = 0;
    while (end < limit) {
        const size_t width = IsGbkLeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
        if (end + width > limit)
            break;
        end += width;
    }
    return std::string(text.substr(0, end));
}

// A single pair of matching double or single quotes around a value is dropped on reading.
std::string_view StripQuotes(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

struct Line
{
    enum Kind
    {
        Blank,
        Section,
        Key,
        Comment
    };
    Kind kind = Blank;
    size_t begin = 0;      // first byte of the line
    size_t contentEnd = 0; // before the line end ("\n" or "\r\n")
    size_t next = 0;       // first byte of the following line
    std::string_view name; // section or key name, trimmed
    bool hasEquals = false;
    size_t valueBegin = 0; // the trimmed value as offsets into the file
    size_t valueEnd = 0;
};

std::vector<Line> ParseLines(std::string_view file)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < file.size()) {
        Line line;
        line.begin = pos;
        const size_t lf = file.find('\n', pos);
        line.next = lf == std::string_view::npos ? file.size() : lf + 1;
        line.contentEnd = lf == std::string_view::npos ? file.size() : lf;
        if (line.contentEnd > line.begin && file[line.contentEnd - 1] == '\r')
            --line.contentEnd;
        const std::string_view raw = file.substr(line.begin, line.contentEnd - line.begin);
        const std::string_view text = Trim(raw);
        if (text.empty()) {
            line.kind = Line::Blank;
        } else if (text.front() == ';') {
            line.kind = Line::Comment;
        } else if (text.front() == '[') {
            // The name ends at the first closing bracket, or at the line end when there is none;
            // whatever follows the bracket is ignored.
            line.kind = Line::Section;
            const std::string_view inside = text.substr(1);
            line.name = Trim(inside.substr(0, inside.find(']')));
        } else {
            line.kind = Line::Key;
            const size_t eq = raw.find('=');
            line.hasEquals = eq != std::string_view::npos;
            line.name = Trim(line.hasEquals ? raw.substr(0, eq) : raw);
            if (line.hasEquals) {
                const std::string_view afterEq = raw.substr(eq + 1);
                const std::string_view value = Trim(afterEq);
                line.valueBegin = line.begin + eq + 1 + (value.empty() ? 0 : value.data() - afterEq.data());
                line.valueEnd = line.valueBegin + value.size();
            } else {
                line.valueBegin = line.valueEnd = line.contentEnd;
            }
        }
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

struct Lookup
{
    std::optional<size_t> section; // index of the first matching section header
    std::optional<size_t> key;     // index of the first matching key line in that section
    size_t lastContentLine = 0;    // last non-blank line of that section (or its header)
};

// Only the first section of a name is consulted, and the first key of a name within it.
Lookup Find(const std::vector<Line>& lines, std::string_view section, std::string_view key)
{
    Lookup found;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind == Line::Section) {
            if (found.section)
                break;
            if (NamesEqual(line.name, section)) {
                found.section = i;
                found.lastContentLine = i;
            }
            continue;
        }
        if (!found.section)
            continue;
        if (line.kind != Line::Blank)
            found.lastContentLine = i;
        if (line.kind == Line::Key && !found.key && NamesEqual(line.name, key))
            found.key = i;
    }
    return found;
}

std::optional<std::string> ReadWholeFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes beside the target and renames over it, so readers see the old file or the new one,
// never a part of either.
bool ReplaceFile(const std::filesystem::path& target, std::string_view bytes)
{
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temp =
        target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat existing = {};
    if (::stat(target.c_str(), &existing) == 0)
        ::fchmod(fd, existing.st_mode & 07777);
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& fileName)
{
    // Trailing blanks of the default are dropped, as the Windows function does.
    while (!defaultValue.empty() && defaultValue.back() == ' ')
        defaultValue.remove_suffix(1);
    const auto file = ReadWholeFile(fileName);
    if (!file)
        return CutToBuffer(defaultValue);
    const std::string_view bytes(*file);
    const std::vector<Line> lines = ParseLines(bytes);
    const Lookup found = Find(lines, TrimSpaces(section), TrimSpaces(key));
    if (!found.key)
        return CutToBuffer(defaultValue);
    const Line& line = lines[*found.key];
    return CutToBuffer(StripQuotes(bytes.substr(line.valueBegin, line.valueEnd - line.valueBegin)));
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& fileName)
{
    section = TrimSpaces(section);
    key = TrimSpaces(key);
    // A line break would smuggle extra lines into the file; a key that is empty, starts a
    // comment or a section, or holds '=' would not read back as that key.
    if (key.empty() || section.find(']') != std::string_view::npos || HasLineBreak(section) ||
        HasLineBreak(key) || HasLineBreak(value) || key.find('=') != std::string_view::npos ||
        key.front() == '[' || key.front() == ';')
        return false;

    std::lock_guard<std::mutex> lock(g_writeMutex);
    std::filesystem::path target(fileName);
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        // Edit the file the link points to; renaming over the link would replace the link.
        const auto resolved = std::filesystem::canonical(target, ec);
        if (ec)
            return false;
        target = resolved;
    }

    std::string file;
    if (std::filesystem::exists(target, ec)) {
        auto existing = ReadWholeFile(target.string());
        if (!existing)
            return false;
        file = std::move(*existing);
    } else if (ec) {
        return false;
    }

    const std::vector<Line> lines = ParseLines(file);
    // New lines follow the file's own line ends; a new file gets CR LF.
    const size_t firstLf = file.find('\n');
    const std::string eol =
        (firstLf == std::string::npos || (firstLf > 0 && file[firstLf - 1] == '\r')) ? "\r\n" : "\n";
    const std::string keyLine = std::string(key) + "=" + std::string(value) + eol;

    const Lookup found = Find(lines, section, key);
    if (found.key) {
        const Line& line = lines[*found.key];
        if (line.hasEquals)
            file.replace(line.valueBegin, line.valueEnd - line.valueBegin, value);
        else
            file.insert(line.contentEnd, "=" + std::string(value));
    } else if (found.section) {
        const Line& last = lines[found.lastContentLine];
        std::string insert = keyLine;
        if (file[last.next - 1] != '\n') // the last line of the file has no line end
            insert = eol + insert;
        file.insert(last.next, insert);
    } else {
        std::string append;
        if (!file.empty() && file.back() != '\n')
            append = eol;
        append += "[" + std::string(section) + "]" + eol + keyLine;
        file += append;
    }
    return ReplaceFile(target, file);
}

} // namespace platform

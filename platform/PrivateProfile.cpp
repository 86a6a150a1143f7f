#include "PrivateProfile.h"

#include <QString>
#include <QStringView>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AnsiText.h"
#include "RegularFile.h"

// Hand-written: no Linux library edits INI files in place the Windows way (QSettings rewrites them).

namespace platform {

namespace {

constexpr size_t kValueBufferSize = 260; // the callers' buffer: 259 bytes and the terminator

// One write at a time within the process, so two writers do not lose each other's change.
std::mutex g_writeMutex;

// The file is parsed as it is stored: ANSI bytes, or UTF-16 code units behind a byte-order mark.
template <class Char> using View = std::basic_string_view<Char>;
template <class Char> using Text = std::basic_string<Char>;

template <class Char> Text<Char> Ascii(std::string_view text)
{
    return Text<Char>(text.begin(), text.end());
}

template <class Char> bool IsBlank(Char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsGbkLeadByte(unsigned char c)
{
    return c >= 0x81 && c <= 0xfe;
}

// Whether `c` starts a double-byte character, whose next byte is never taken for a sign of its
// own (a ']' there is part of the character). A UTF-16 unit stands alone.
template <class Char> bool IsLead(Char c)
{
    if constexpr (std::is_same_v<Char, char>)
        return IsGbkLeadByte(static_cast<unsigned char>(c));
    else
        return false;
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

template <class Char> View<Char> Trim(View<Char> text)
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

// ANSI: ASCII letters match without regard to case; a double-byte character matches only itself
// (its trail byte may fall in the ASCII letter range and must not be folded). UTF-16: any letter.
template <class Char> bool NamesEqual(View<Char> a, View<Char> b)
{
    if constexpr (std::is_same_v<Char, char16_t>) {
        return QStringView(a.data(), static_cast<qsizetype>(a.size()))
                   .compare(QStringView(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) ==
               0;
    } else {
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
}

// Where a section name ends: at the first ']' that is not the second byte of a character.
template <class Char> size_t ClosingBracket(View<Char> text)
{
    size_t i = 0;
    while (i < text.size() && text[i] != ']')
        i += (IsLead(text[i]) && i + 1 < text.size()) ? 2 : 1;
    return i < text.size() ? i : View<Char>::npos;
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

// What the callers' buffer receives: the text cut to it first, then one pair of matching quotes
// around what is left dropped. A quoted text longer than the buffer so keeps its opening quote.
// Values lose double or single quotes, the caller's default only double ones.
std::string BufferText(std::string_view text, bool singleQuotesToo)
{
    std::string cut = CutToBuffer(text);
    const bool quote = !cut.empty() && (cut.front() == '"' || (singleQuotesToo && cut.front() == '\''));
    if (quote && cut.size() >= 2 && cut.back() == cut.front())
        return cut.substr(1, cut.size() - 2);
    return cut;
}

template <class Char> struct Line
{
    enum Kind
    {
        Blank,
        Section,
        Key, // a line with '=', or any other text line (which only a write takes for its key)
        Comment
    };
    Kind kind = Blank;
    size_t begin = 0;      // first unit of the line
    size_t contentEnd = 0; // before the line end (CR, LF or CR LF)
    size_t next = 0;       // first unit of the following line
    View<Char> name;       // section or key name, trimmed
    bool hasEquals = false;
    size_t valueBegin = 0; // the trimmed value as offsets into the file
    size_t valueEnd = 0;
};

template <class Char> std::vector<Line<Char>> ParseLines(View<Char> file)
{
    std::vector<Line<Char>> lines;
    size_t pos = 0;
    while (pos < file.size()) {
        Line<Char> line;
        line.begin = pos;
        size_t end = pos;
        while (end < file.size() && file[end] != '\r' && file[end] != '\n')
            ++end;
        line.contentEnd = end;
        if (end == file.size())
            line.next = end;
        else if (file[end] == '\r' && end + 1 < file.size() && file[end + 1] == '\n')
            line.next = end + 2;
        else
            line.next = end + 1;
        const View<Char> raw = file.substr(line.begin, line.contentEnd - line.begin);
        const View<Char> text = Trim(raw);
        if (text.empty()) {
            line.kind = Line<Char>::Blank;
        } else if (text.front() == ';') {
            line.kind = Line<Char>::Comment;
        } else if (text.front() == '[') {
            // The name ends at the first closing bracket, or at the line end when there is none;
            // whatever follows the bracket is ignored.
            line.kind = Line<Char>::Section;
            const View<Char> inside = text.substr(1);
            line.name = Trim(inside.substr(0, ClosingBracket(inside)));
        } else {
            line.kind = Line<Char>::Key;
            const size_t eq = raw.find('=');
            line.hasEquals = eq != View<Char>::npos;
            line.name = Trim(line.hasEquals ? raw.substr(0, eq) : raw);
            if (line.hasEquals) {
                View<Char> afterEq = raw.substr(eq + 1);
                afterEq = afterEq.substr(0, afterEq.find(Char(0))); // a NUL ends the value
                const View<Char> value = Trim(afterEq);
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
    bool section = false;       // the section exists
    size_t lastContentLine = 0; // where a new key goes after: its header or its last non-blank line
    std::optional<size_t> key;  // index of the first matching key line in that section
};

template <class Char>
void Visit(const Line<Char>& line, size_t index, View<Char> key, bool textLinesAreKeys, Lookup& found)
{
    if (line.kind != Line<Char>::Blank)
        found.lastContentLine = index;
    if (line.kind == Line<Char>::Key && !found.key && (line.hasEquals || textLinesAreKeys) &&
        NamesEqual(line.name, key))
        found.key = index;
}

// Only the first section of a name is consulted, and the first key of a name within it. Lines
// before the first header form the section whose name is empty, unless a "[]" header exists.
template <class Char>
Lookup Find(const std::vector<Line<Char>>& lines, View<Char> section, View<Char> key, bool textLinesAreKeys)
{
    size_t firstHeader = 0;
    while (firstHeader < lines.size() && lines[firstHeader].kind != Line<Char>::Section)
        ++firstHeader;
    Lookup found;
    for (size_t i = firstHeader; i < lines.size(); ++i) {
        const Line<Char>& line = lines[i];
        if (line.kind == Line<Char>::Section) {
            if (found.section)
                break;
            if (NamesEqual(line.name, section)) {
                found.section = true;
                found.lastContentLine = i;
            }
            continue;
        }
        if (found.section)
            Visit(line, i, key, textLinesAreKeys, found);
    }
    if (found.section || !section.empty())
        return found;
    Lookup leading;
    for (size_t i = 0; i < firstHeader; ++i) {
        leading.section = leading.section || lines[i].kind == Line<Char>::Key;
        Visit(lines[i], i, key, textLinesAreKeys, leading);
    }
    return leading.section ? leading : found;
}

template <class Char> std::optional<View<Char>> FindValue(View<Char> file, View<Char> section, View<Char> key)
{
    const std::vector<Line<Char>> lines = ParseLines(file);
    const Lookup found = Find(lines, section, key, false);
    if (!found.key)
        return std::nullopt;
    const Line<Char>& line = lines[*found.key];
    return file.substr(line.valueBegin, line.valueEnd - line.valueBegin);
}

// New lines follow the file's first line end; a file without one gets CR LF.
template <class Char> Text<Char> LineEndOf(View<Char> file)
{
    const size_t end = file.find_first_of(Ascii<Char>("\r\n"));
    if (end == View<Char>::npos || (file[end] == '\r' && end + 1 < file.size() && file[end + 1] == '\n'))
        return Ascii<Char>("\r\n");
    return Text<Char>(1, file[end]);
}

template <class Char> void Edit(Text<Char>& file, View<Char> section, View<Char> key, View<Char> value)
{
    const Text<Char> eol = LineEndOf(View<Char>(file));
    const Text<Char> equals = Ascii<Char>("=");
    Text<Char> keyLine = Text<Char>(key) + equals + Text<Char>(value) + eol;
    const std::vector<Line<Char>> lines = ParseLines(View<Char>(file));
    const Lookup found = Find(lines, section, key, true);
    if (found.key) {
        const Line<Char>& line = lines[*found.key];
        if (line.hasEquals)
            file.replace(line.valueBegin, line.valueEnd - line.valueBegin, value);
        else
            file.insert(line.contentEnd, equals + Text<Char>(value));
    } else if (found.section) {
        const Line<Char>& last = lines[found.lastContentLine];
        if (last.next == last.contentEnd) // the last line of the file has no line end
            keyLine = eol + keyLine;
        file.insert(last.next, keyLine);
    } else {
        if (!file.empty() && file.back() != '\n' && file.back() != '\r')
            file += eol;
        file += Ascii<Char>("[") + Text<Char>(section) + Ascii<Char>("]") + eol + keyLine;
    }
}

// Notepad's "Unicode": UTF-16LE behind its byte-order mark. 0xFF never starts a GBK character.
bool IsUtf16File(std::string_view bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
           static_cast<unsigned char>(bytes[1]) == 0xfe;
}

std::u16string DecodeUtf16(std::string_view bytes)
{
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return text;
}

std::string EncodeUtf16(std::u16string_view text)
{
    std::string bytes = "\xff\xfe";
    bytes.reserve(2 + text.size() * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::u16string Utf16FromAnsi(std::string_view ansi)
{
    const QString text = FromAnsi(ansi);
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

std::string AnsiFromUtf16(std::u16string_view text)
{
    return ToAnsi(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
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

bool HasLineBreakOrNul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whether `text` survives a Unicode file: stored as UTF-16 and read back as the same ANSI bytes.
bool FitsUnicode(std::string_view text)
{
    return AnsiFromUtf16(Utf16FromAnsi(text)) == text;
}

} // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& fileName)
{
    // Trailing blanks of the default are dropped, as the Windows function does.
    while (!defaultValue.empty() && defaultValue.back() == ' ')
        defaultValue.remove_suffix(1);
    const Result<std::string> file = ReadRegularFile(fileName);
    if (!file)
        return BufferText(defaultValue, false);
    section = TrimSpaces(section);
    key = TrimSpaces(key);
    const std::string_view bytes(file.Value());
    if (IsUtf16File(bytes)) {
        const std::u16string text = DecodeUtf16(bytes);
        const std::u16string wideSection = Utf16FromAnsi(section);
        const std::u16string wideKey = Utf16FromAnsi(key);
        if (const auto value = FindValue<char16_t>(text, wideSection, wideKey))
            return BufferText(AnsiFromUtf16(*value), true);
    } else if (const auto value = FindValue<char>(bytes, section, key)) {
        return BufferText(*value, true);
    }
    return BufferText(defaultValue, false);
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& fileName)
{
    section = TrimSpaces(section);
    key = TrimSpaces(key);
    // A line break would smuggle extra lines into the file and a NUL would end the text early; a
    // key that is empty, starts a comment or a section, or holds '=' would not read back as that
    // key, nor a section whose name holds a ']' of its own.
    if (key.empty() || ClosingBracket(section) != std::string_view::npos || HasLineBreakOrNul(section) ||
        HasLineBreakOrNul(key) || HasLineBreakOrNul(value) || key.find('=') != std::string_view::npos ||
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

    // Only a missing file is created; one that cannot be read (or is no file) is left alone.
    Result<std::string> existing = ReadRegularFile(target);
    if (!existing && existing.Code() != ENOENT)
        return false;
    std::string file = existing ? std::move(existing.Value()) : std::string();

    if (IsUtf16File(file)) {
        // The whole file stays UTF-16; what cannot be stored in it the same is refused, as is a
        // file with an odd byte at its end, which a rewrite would lose.
        if (file.size() % 2 != 0 || !FitsUnicode(section) || !FitsUnicode(key) || !FitsUnicode(value))
            return false;
        std::u16string text = DecodeUtf16(file);
        Edit<char16_t>(text, Utf16FromAnsi(section), Utf16FromAnsi(key), Utf16FromAnsi(value));
        return ReplaceFile(target, EncodeUtf16(text));
    }
    Edit<char>(file, section, key, value);
    return ReplaceFile(target, file);
}

} // namespace platform

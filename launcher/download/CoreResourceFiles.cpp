/*
 * Reads the two list files whole through platform::ReadRegularFile, then cuts their content into
 * lines with LineReader and builds either a key-to-value table or a list of resource lines;
 * SplitFields then cuts one such line into fields. LineReader holds only a reference to the
 * content string, so that string must outlive it, as it does inside each reader function.
 */
#include "CoreResourceFiles.h"

#include "platform/RegularFile.h"

namespace {

// A directory or a FIFO in place of the file counts as a file that cannot be opened.
bool ReadWholeFile(const std::filesystem::path& file, std::string& content)
{
    platform::Result<std::string> read = platform::ReadRegularFile(file);
    if (!read)
        return false;
    content = std::move(read.Value());
    return true;
}

// Reads lines the way C's text mode and a line reader see them: `atEnd` is set by the read
// that reaches the end of the content without finding a line feed.
class LineReader
{
public:
    explicit LineReader(const std::string& content) : m_content(content) {}
    bool AtEnd() const { return m_atEnd; }
    std::string Next()
    {
        const size_t end = m_content.find('\n', m_position);
        std::string line;
        // With no line feed left, this read returns the rest and ends the file; a carriage return
        // here is kept, since only lines that end in a feed lose a trailing one.
        if (end == std::string::npos) {
            line = m_content.substr(m_position);
            m_position = m_content.size();
            m_atEnd = true;
        } else {
            line = m_content.substr(m_position, end - m_position);
            m_position = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        }
        return line;
    }

private:
    const std::string& m_content;
    size_t m_position = 0;
    bool m_atEnd = false;
};

} // namespace

bool ReadMiniResourcePath(const std::filesystem::path& file, std::map<std::string, std::string>& table)
{
    std::string content;
    if (!ReadWholeFile(file, content))
        return false;
    LineReader reader(content);
    while (!reader.AtEnd()) {
        const std::string line = reader.Next();
        if (line.empty() || line.find('@') == std::string::npos)
            continue;
        // Example: "[@base]" gives the key "@base", and a line of just "@" gives an empty key.
        const std::string key = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
        // A key on the last line gets an empty value, and emplace ignores a repeated key, so its
        // first value stays.
        const std::string value = reader.AtEnd() ? std::string() : reader.Next();
        table.emplace(key, value);
    }
    return true;
}

bool ReadCoreResourceList(const std::filesystem::path& file, std::vector<std::string>& lines)
{
    std::string content;
    if (!ReadWholeFile(file, content))
        return false;
    LineReader reader(content);
    // A file with fewer than three lines is used up by the headers, so the list stays empty;
    // "h1\nh2\n" gives one empty line from the final read.
    for (int header = 0; header < 2 && !reader.AtEnd(); ++header)
        reader.Next();
    while (!reader.AtEnd()) {
        std::string line = reader.Next();
        if (line.size() > kMaxResourceLineLength)
            line.clear();
        lines.push_back(std::move(line));
    }
    return true;
}

std::vector<std::string> SplitFields(std::string_view line, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(separator, start);
        if (end == std::string_view::npos) {
            // The stretch after the last separator is always a field: "a,,b," gives "a", "", "b",
            // "", and an empty line gives one empty field.
            fields.emplace_back(line.substr(start));
            return fields;
        }
        fields.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }
}

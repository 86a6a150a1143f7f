#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restarter/CommandFileReader.h"

namespace {

std::vector<std::string> ReadAll(std::string bytes)
{
    std::vector<std::string> lines;
    std::FILE* file = ::fmemopen(bytes.data(), bytes.size(), "r");
    if (!file)
        return {"<fmemopen failed>"};
    CommandFileReader reader(file);
    for (std::string line; reader.ReadLine(line);)
        lines.push_back(line);
    std::fclose(file);
    return lines;
}

TEST(CommandFileReader, LinesWithoutTheirLineEnds)
{
    const std::string longLine = "echo " + std::string(600, 'x');
    const struct
    {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF", "a\nb\n", {"a", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"no final line end", "a\n#DeleteThisFile", {"a", "#DeleteThisFile"}},
        {"CR before the end of the file", "a\r\n#DeleteThisFile\r", {"a", "#DeleteThisFile"}},
        {"CR inside a line kept", "a\rb\n", {"a\rb"}},
        {"empty lines are lines", "\n\r\nx\n", {"", "", "x"}},
        {"empty file", "", {}},
        {"a long line stays whole", longLine + "\r\nnext\r\n", {longLine, "next"}},
        {"254 and 255 characters",
         std::string(254, 'a') + "\n" + std::string(255, 'b') + "\n",
         {std::string(254, 'a'), std::string(255, 'b')}},
        {"nothing after a NUL", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAll(c.bytes), c.lines) << c.name;
}

} // namespace

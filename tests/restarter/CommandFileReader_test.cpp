/*
 * Checks that CommandFileReader splits bytes into lines without their LF or CR LF ends, feeding
 * each case through an in-memory FILE and collecting what ReadLine yields until it reports End. A
 * TooLong outcome is recorded as a marker, so the table can show which line was refused and that
 * reading goes on with the next one.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restarter/CommandFileReader.h"

namespace {

std::vector<std::string> ReadAll(std::string bytes)
{
    std::vector<std::string> lines;
    // fmemopen reads straight from the string's buffer, which is why `bytes` is taken by value and
    // kept alive until the file is closed below.
    std::FILE* file = ::fmemopen(bytes.data(), bytes.size(), "r");
    if (!file)
        return {"<fmemopen failed>"};
    CommandFileReader reader(file);
    std::string line;
    // The outcome is assigned inside the condition, so End stops the loop without pushing
    // anything; every other outcome pushes either the line or the marker.
    for (CommandFileReader::Outcome outcome;
         (outcome = reader.ReadLine(line)) != CommandFileReader::Outcome::End;)
        lines.push_back(outcome == CommandFileReader::Outcome::TooLong ? "<too long>" : line);
    std::fclose(file);
    return lines;
}

TEST(CommandFileReader, LinesWithoutTheirLineEnds)
{
    const std::string longLine = "echo " + std::string(600, 'x');
    // A line of exactly kMaxLineBytes still comes back whole; one byte more makes it TooLong, as
    // the last rows check.
    const std::string limit(CommandFileReader::kMaxLineBytes, 'L');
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
        {"64 KiB whole", limit + "\nnext\n", {limit, "next"}},
        {"64 KiB whole before CR LF", limit + "\r\nnext\n", {limit, "next"}},
        {"64 KiB whole before a CR at the end", limit + "\r", {limit}},
        {"one byte more is too long, the next line is read", limit + "x\nnext\n", {"<too long>", "next"}},
        {"one byte and CR LF more", limit + "x\r\nnext\n", {"<too long>", "next"}},
        {"far too long at the end of the file", limit + limit + limit, {"<too long>"}},
        {"too long between two lines", "a\n" + limit + limit + "\nb", {"a", "<too long>", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAll(c.bytes), c.lines) << c.name;
}

} // namespace

/*
 * Checks the client-side pieces a patch session relies on, each through a table of rows run in a
 * loop. FrameReader is fed a length-prefixed stream in arbitrary reads. The bytes either go in
 * through Append or are written into its own Room and committed with Filled, and Describe turns
 * each output into short words so rows can state expectations as strings. PrintableText is checked
 * for escaping, InstallTree::SweepTemporaryFiles for removing only leftover part files inside an
 * install folder, and TempFile for making names that IsTemporaryName accepts, which ties the sweep
 * to the writer.
 */
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <MessageIdentifiers.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientTestSupport.h"
#include "ScopedInstallDir.h"
#include "autopatcher/client/InstallTree.h"
#include "autopatcher/support/TempFile.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/FrameReader.h"
#include "autopatcher/wire/PrintableText.h"

using namespace autopatcher;

namespace {

using namespace clienttest;

// A message as PacketizedTCP frames it: the length in network order, then the bytes.
std::string Framed(const std::string& message)
{
    // The size is cut to 32 bits and written most significant byte first; for "one" the frame is
    // 0,0,0,3 followed by o, n, e, seven bytes in all.
    const auto n = static_cast<std::uint32_t>(message.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           message;
}

// Only the four length bytes, with no body, so a row can split a length across reads or announce a
// length whose bytes never come.
std::string Announcing(std::uint32_t n)
{
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

// What the reader handed out, in words: "msg:<bytes>" or "note:<part>/<parts>:<first bytes>".
std::string Describe(const FrameReader::Message& out)
{
    // A progress note is recognised by its first byte and its exact size: one id byte, twelve
    // bytes of counters, then the head of the message; anything else is shown whole as a message.
    if (out.size() == 1 + 12 + FrameReader::kNoteHeadBytes && out[0] == ID_DOWNLOAD_PROGRESS) {
        std::uint32_t part = 0, parts = 0;
        // The part and part count are copied raw, so they are read in host byte order, not in the
        // network order of the frame length.
        std::memcpy(&part, out.data() + 1, 4);
        std::memcpy(&parts, out.data() + 5, 4);
        // Only three bytes of the head are shown, enough to tell whose bytes the note carries; for
        // the 200 000-byte message of b they read bbb.
        return "note:" + std::to_string(part) + "/" + std::to_string(parts) + ":" +
               std::string(out.begin() + 13, out.begin() + 16);
    }
    return "msg:" + std::string(out.begin(), out.end());
}

TEST(FrameReader, CutsTheStreamIntoMessagesAndRefusesAnOversizedOneAtItsLength)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> reads; // what each read from the socket brought
        std::vector<std::string> out;   // what the reader handed out, in order
        int refusedAt;                  // the read whose length was refused, or -1
        // Bytes the reader still keeps after the last read, whether part of a length or part of a
        // message body.
        std::size_t heldAfter;
    };
    const std::string big(200000, 'b');
    // In the fourth row the reader keeps 7 bytes, the 4 that announce 9 and the 3 of "par"; in the
    // HTTP row the first four characters, read as a big-endian length, are far over 64 and
    // refused.
    const Row rows[] = {
        {"two messages in one read", {Framed("one") + Framed("two")}, {"msg:one", "msg:two"}, -1, 0},
        {"a message over three reads",
         {Announcing(5).substr(0, 2), Announcing(5).substr(2) + "ab", "cde"},
         {"msg:abcde"},
         -1,
         0},
        {"an empty message", {Framed("")}, {"msg:"}, -1, 0},
        {"a message and the start of the next", {Framed("one") + Announcing(9) + "par"}, {"msg:one"}, -1, 7},
        {"exactly the limit", {Framed(std::string(64, 'x'))}, {"msg:" + std::string(64, 'x')}, -1, 0},
        {"one byte over the limit, refused before its bytes are kept",
         {Announcing(65) + std::string(65, 'x')},
         {},
         0,
         0},
        {"an HTTP answer where a length belongs", {"HTTP/1.1 400 Bad Request\r\n"}, {}, 0, 0},
        {"refused, the reader takes nothing more", {Announcing(1000), Framed("late")}, {}, 0, 0},
        {"a message after a whole one, refused at its own length",
         {Framed("fine") + Announcing(70), "more"},
         {"msg:fine"},
         0,
         0},
    };
    for (const Row& row : rows) {
        FrameReader reader;
        // The check refuses any announced length above 64, so 64 is taken whole and 65 is refused
        // as soon as its four length bytes arrive, before any body byte is kept.
        reader.SetLengthCheck([](std::uint32_t n) {
            return n > 64 ? platform::Status(platform::Fail("too long")) : platform::Status();
        });
        std::vector<FrameReader::Message> out;
        int refusedAt = -1;
        for (std::size_t i = 0; i < row.reads.size(); ++i) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.reads[i].data());
            // Reads are still handed over after a refusal; refusedAt keeps only the first failing
            // read, and the row with a late frame checks that nothing more comes out and nothing
            // is held.
            if (!reader.Append(bytes, row.reads[i].size(), out) && refusedAt < 0)
                refusedAt = static_cast<int>(i);
        }
        std::vector<std::string> described;
        for (const auto& message : out)
            described.push_back(Describe(message));
        EXPECT_EQ(described, row.out) << row.name;
        EXPECT_EQ(refusedAt, row.refusedAt) << row.name;
        EXPECT_EQ(reader.Held(), row.heldAfter) << row.name;
    }
}

TEST(FrameReader, NotesProgressOfALargeMessageAsPacketizedTcpDoes)
{
    struct Row
    {
        const char* name;
        std::vector<std::size_t> reads; // sizes of the reads of one framed 200 000-byte message
        std::vector<std::string> out;
    };
    // The marks fall at 65 536 and 131 072 bytes of the stream: reads of 50 000 reach 100 000 and
    // 150 000, crossing one mark each time, and the last read completes the message, which comes
    // out without a note of its own.
    const Row rows[] = {
        {"all at once: the message, no note", {200004}, {"msg"}},
        {"in reads of 50 000: a note at each 64 KiB mark",
         {50000, 50000, 50000, 50004},
         {"note:1/3:bbb", "note:2/3:bbb", "msg"}},
        {"a read that passes no mark makes none", {70000, 1000, 129004}, {"note:1/3:bbb", "msg"}},
        {"a length still incomplete makes none", {2, 70000, 130002}, {"note:1/3:bbb", "msg"}},
    };
    const std::string stream = Framed(std::string(200000, 'b'));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
    // Each read handed over (Append), or received into the message's own block once its length is
    // known (Room and Filled, as the transport reads a large message), must come out the same.
    for (const bool intoPlace : {false, true}) {
        for (const Row& row : rows) {
            FrameReader reader;
            std::vector<FrameReader::Message> out;
            std::size_t at = 0;
            for (const std::size_t n : row.reads) {
                const std::span<std::uint8_t> room = reader.Room();
                // A read that does not fit the offered Room goes through Append instead, so with
                // intoPlace set a row may mix both routes and must still give the same output.
                if (intoPlace && room.size() >= n) {
                    std::memcpy(room.data(), bytes + at, n);
                    // Filled commits n bytes already written into the span Room returned and adds
                    // any finished messages or notes to out, as Append does.
                    ASSERT_TRUE(reader.Filled(n, out));
                } else {
                    ASSERT_TRUE(reader.Append(bytes + at, n, out));
                }
                at += n;
            }
            std::vector<std::string> described;
            for (const auto& message : out) {
                const std::string d = Describe(message);
                // The whole message collapses to "msg", with rfind at position 0 testing for a
                // prefix, so a matching row stays short while a wrong message still prints in
                // full.
                described.push_back(
                    d.rfind("msg:", 0) == 0 ? (d == "msg:" + std::string(200000, 'b') ? "msg" : d) : d);
            }
            EXPECT_EQ(described, row.out) << row.name << (intoPlace ? ", read into place" : "");
        }
    }
}

// The notes carry only the start of the message: it must hold the whole file header even for the
// longest name of the characters whose codes are longest, or large files would show no progress.
TEST(FrameReader, ANoteHoldsTheWholeFileHeaderOfTheLongestName)
{
    // Each byte value from 1 to 255 fills a name one short of kMaxNameChars, so every character's
    // encoded width is tried at that length.
    for (int c = 1; c < 256; ++c) {
        TransferFile file;
        file.chunked = true;
        file.setId = 3;
        file.name = std::string(kMaxNameChars - 1, static_cast<char>(c));
        file.setIndex = 7;
        file.dataLength = 200000;
        const Bytes header = EncodeTransferFileHeader(file, 200000);
        std::string message(header.begin(), header.end());
        message.append(200000, 'p');
        const std::string stream = Framed(message);

        FrameReader reader;
        std::vector<FrameReader::Message> out;
        // 70 000 bytes pass the first 64 KiB mark but not the end of the 200 000-byte body, so
        // exactly one note and no message must come out.
        ASSERT_TRUE(reader.Append(reinterpret_cast<const std::uint8_t*>(stream.data()), 70000, out));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0][0], ID_DOWNLOAD_PROGRESS);
        TransferFile read;
        // The note's head starts after the id byte and the twelve counter bytes, at offset 13, and
        // must decode as a complete file header with the full name and data length.
        const auto decoded = DecodeTransferFileHeader(ByteView(out[0].data() + 13, out[0].size() - 13), read);
        ASSERT_TRUE(decoded.Ok()) << "character " << c << ": " << decoded.Message();
        EXPECT_EQ(read.name, file.name) << "character " << c;
        EXPECT_EQ(decoded.Value().dataBytes, 200000u) << "character " << c;
    }
}

TEST(PrintableText, ShowsControlCharactersAsEscapesAndKeepsEverythingElse)
{
    // Line breaks, terminal escapes, NUL and DEL must become escapes, while non-ASCII byte pairs
    // and backslashes pass through unchanged, so a single backslash is not doubled.
    const struct
    {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"plain text", "ERROR: kmzb not found", "ERROR: kmzb not found"},
        {"a forged second line", "bad\nfinished", "bad\\nfinished"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"a terminal escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"GBK text", "\xb8\xfc\xd0\xc2\xb4\xed\xce\xf3", "\xb8\xfc\xd0\xc2\xb4\xed\xce\xf3"},
        {"GBK with a backslash as second byte", "\x95\x5c.txt", "\x95\x5c.txt"},
        {"a backslash stays one", "C:\\dir", "C:\\dir"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PrintableText(row.in), row.out) << row.name;
}

// What an interrupted run leaves is removed at the start of the next; nothing else is.
TEST(InstallTree, SweepsOnlyTheTemporaryFilesOfAnInterruptedRun)
{
    struct Row
    {
        const char* name;
        const char* path;
        // The kind decides what is made at the path: a regular file, a symbolic link to a file
        // outside the install folder, or a directory holding one file.
        enum
        {
            File,
            Link,
            Directory
        } kind;
        bool removed;
    };
    // By these rows, only a regular file is swept, and only when its name starts with a dot, has
    // text before .part- and ends in exactly six letters or digits after it. A file directly in
    // the install root's .launcher folder is kept, while a .launcher folder deeper down gets no
    // such exception.
    const Row rows[] = {
        {"ours, beside its target", ".game.dat.part-Ab12Cd", Row::File, true},
        {"ours, in a subfolder", "data/.a.pak.part-ZZZZZZ", Row::File, true},
        {"ours, for a GBK name", "\xce\xc4/.\xbc\xfe.part-000000", Row::File, true},
        {"five letters after the mark", ".notes.part-abcde", Row::File, false},
        {"seven letters after the mark", ".notes.part-abcdefg", Row::File, false},
        {"no leading dot", "notes.part-abcdef", Row::File, false},
        {"something after the letters", ".notes.part-abcdef.txt", Row::File, false},
        {"nothing before the mark", ".part-abcdef", Row::File, false},
        {"a sign among the letters", ".notes.part-abc-ef", Row::File, false},
        {"a link with our name", ".victim.part-Qwerty", Row::Link, false},
        {"a folder with our name", ".folder.part-Folder", Row::Directory, false},
        {"a staged file waiting for a restart", "bin/game.patched.tmp", Row::File, false},
        {"ours, in the launcher's state folder", ".launcher/.lock.part-abcdef", Row::File, false},
        {"ours, in a subfolder's .launcher", "data/.launcher/.x.part-abcdef", Row::File, true},
    };
    ScopedInstallDir rootDir("session-parts");
    ASSERT_TRUE(rootDir.IsValid());
    const std::string root = rootDir.Path().string();
    const std::string install = root + "/install";
    // The target lies outside the install folder, so the link row and the linked folder can only
    // reach it by following a link.
    WriteFile(root + "/outside/.target.part-abcdef", "outside");
    for (const Row& row : rows) {
        const std::string path = install + "/" + row.path;
        switch (row.kind) {
        case Row::File:
            WriteFile(path, row.name);
            break;
        case Row::Link:
            ASSERT_EQ(::symlink((root + "/outside/.target.part-abcdef").c_str(), path.c_str()), 0);
            break;
        case Row::Directory:
            WriteFile(path + "/inside.txt", row.name);
            break;
        }
    }
    // A directory link inside the install folder that leads outside; the check after the sweep
    // confirms it was not entered, because the target it reaches is still there unchanged.
    ASSERT_EQ(::symlink((root + "/outside").c_str(), (install + "/linked").c_str()), 0);

    // The sweep returns how many files it removed; four rows are marked removed, so it must return
    // 4.
    int expected = 0;
    for (const Row& row : rows)
        expected += row.removed ? 1 : 0;
    EXPECT_EQ(InstallTree::SweepTemporaryFiles(install), expected);
    for (const Row& row : rows)
        EXPECT_EQ(Exists(install + "/" + row.path), !row.removed) << row.name;
    EXPECT_EQ(ReadFile(root + "/outside/.target.part-abcdef"), "outside") << "a linked folder is not entered";
    // A folder that does not exist gives a count of zero, not a failure.
    EXPECT_EQ(InstallTree::SweepTemporaryFiles(root + "/missing"), 0);
}

// The names the sweep takes are the names TempFile makes.
TEST(TempFile, ItsOwnNamesHaveTheTemporaryForm)
{
    ScopedInstallDir rootDir("session-parts");
    ASSERT_TRUE(rootDir.IsValid());
    const std::string root = rootDir.Path().string();
    for (const std::string& target :
         {std::string("a.txt"), std::string(240, 'n'), std::string("\xce\xc4\xbc\xfe")}) {
        TempFile temp;
        ASSERT_TRUE(temp.Create(root + "/" + target));
        // IsTemporaryName is given only the last path component, without its folder.
        const std::string name = temp.Path().substr(temp.Path().rfind('/') + 1);
        EXPECT_TRUE(TempFile::IsTemporaryName(name)) << name;
    }
}

} // namespace

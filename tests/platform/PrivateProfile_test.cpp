/*
 * Tests platform::GetPrivateProfileString and WritePrivateProfileString on byte-exact INI files.
 * Each case writes its bytes to Launcher.ini in a fresh mkdtemp directory, calls the function, and
 * compares the returned string or the whole file afterwards. The read cases cover name matching
 * without regard to case, blanks, quotes, the 259-byte limit, GBK double-byte characters, CR and
 * LF line ends, NUL bytes, and UTF-16LE files. The write cases check that only the affected line
 * changes and that the file keeps its line-end style and encoding. Refused writes must return
 * false and leave every byte of the file as it was.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/PrivateProfile.h"

namespace {

namespace fs = std::filesystem;

class PrivateProfileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "profile-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string then holds the created directory's
        // path. It fails with nullptr.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_file = (m_dir / "Launcher.ini").string();
    }
    // Removes the directory with everything a test left in it, including symlinks and real.ini.
    void TearDown() override { fs::remove_all(m_dir); }

    void Put(const std::string& bytes) const
    {
        // Binary and truncating, so CR, NUL and byte-order-mark bytes reach the file unchanged,
        // and an empty string leaves an empty file.
        std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Content() const
    {
        std::ifstream in(m_file, std::ios::binary);
        // The extra parentheses keep the first argument from being parsed as a function
        // declaration.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path m_dir;
    std::string m_file;
};

struct ReadCase
{
    const char* name;
    std::string file;
    std::string section;
    std::string key;
    std::string defaultValue;
    std::string expected;
};

TEST_F(PrivateProfileTest, ReadsLikeWindows)
{
    // 259 bytes is the longest value returned whole. A 260th byte is dropped.
    const std::string long259(259, 'a');
    // "中文" in GBK: the trail byte of 0xD6D0 is no letter, that of 0xCEC4 neither; "乗" (0x81 0x41)
    // has the trail byte 'A', which must not be folded to 'a'.
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    // Cases that must find nothing use the default "dflt", and the others use "d", so a found
    // value is never mistaken for the default. For the cut case, 258 'a' bytes plus two
    // double-byte characters would be cut at 259, which splits the first character. Only the 258
    // bytes come back.
    const ReadCase cases[] = {
        {"plain", "[Patcher]\nVersion=1.2.3\n", "Patcher", "Version", "d", "1.2.3"},
        {"section and key ignore case", "[PATCHER]\nversion=1.2.3\n", "patcher", "VERSION", "d", "1.2.3"},
        {"blanks around names and value", "  [ Patcher ]  \n \t Version \t=  1.2.3 \t \n", "Patcher",
         "Version", "d", "1.2.3"},
        {"blanks inside the value stay", "[P]\nK= a  b \n", "P", "K", "d", "a  b"},
        {"CR LF line ends", "[P]\r\nK=v\r\nL=w\r\n", "P", "K", "d", "v"},
        {"last line without line end", "[P]\nK=v", "P", "K", "d", "v"},
        {"missing section", "[P]\nK=v\n", "Q", "K", "dflt", "dflt"},
        {"missing key", "[P]\nK=v\n", "P", "L", "dflt", "dflt"},
        {"key of another section", "[P]\nK=v\n[Q]\nL=w\n", "P", "L", "dflt", "dflt"},
        {"key before any section", "K=v\n[P]\n", "P", "K", "dflt", "dflt"},
        {"name is a prefix only", "[P]\nVersion2=v\n", "P", "Version", "dflt", "dflt"},
        {"empty value is a value", "[P]\nK=\n", "P", "K", "dflt", ""},
        {"equals signs after the first belong to the value", "[P]\nK=a=b\n", "P", "K", "d", "a=b"},
        {"first of two keys", "[P]\nK=1\nk=2\n", "P", "K", "d", "1"},
        {"only the first section of a name", "[P]\nA=1\n[p]\nK=2\n", "P", "K", "dflt", "dflt"},
        {"commented-out key", "[P]\n;K=v\n", "P", "K", "dflt", "dflt"},
        {"double quotes dropped", "[P]\nK=\"a b\"\n", "P", "K", "d", "a b"},
        {"single quotes dropped", "[P]\nK='a b'\n", "P", "K", "d", "a b"},
        {"blanks inside quotes kept", "[P]\nK=\"  a  \"\n", "P", "K", "d", "  a  "},
        {"only one pair dropped", "[P]\nK=\"\"a\"\"\n", "P", "K", "d", "\"a\""},
        {"mismatched quotes kept", "[P]\nK=\"a'\n", "P", "K", "d", "\"a'"},
        {"quote inside kept", "[P]\nK=a\"b\"\n", "P", "K", "d", "a\"b\""},
        {"a lone quote kept", "[P]\nK=\"\n", "P", "K", "d", "\""},
        {"empty quotes give empty", "[P]\nK=\"\"\n", "P", "K", "d", ""},
        {"259 characters whole", "[P]\nK=" + long259 + "\n", "P", "K", "d", long259},
        {"260 characters cut to 259", "[P]\nK=" + long259 + "b\n", "P", "K", "d", long259},
        {"no half double-byte character at the cut", "[P]\nK=" + std::string(258, 'a') + gbk + "\n", "P", "K",
         "d", std::string(258, 'a')},
        {"GBK bytes unchanged", "[" + gbk + "]\nServerName_1=" + gbk + "\n", gbk, "ServerName_1", "d", gbk},
        {"GBK trail byte is not case-folded", "[P]\n\x81\x41=v\n", "P", "\x81\x61", "dflt", "dflt"},
        {"a UTF-8 byte order mark hides the first section, as on Windows", "\xEF\xBB\xBF[P]\nK=v\n", "P", "K",
         "dflt", "dflt"},
        {"section without closing bracket", "[P\nK=v\n", "P", "K", "d", "v"},
        {"text after the closing bracket ignored", "[P] old ; [Q]\nK=v\n", "P", "K", "d", "v"},
        {"a key behind the bracket is no key", "[P]K=v\n", "P", "K", "dflt", "dflt"},
        {"section name may hold an opening bracket", "[[P]\nK=v\n", "[P", "K", "d", "v"},
        {"empty section name", "[]\nK=v\n", "", "K", "d", "v"},
        {"spaces around the names asked for dropped", "[P]\nK=v\n", " P ", " K ", "d", "v"},
        {"a tab in the name asked for is kept", "[P]\nK=v\n", "P", "\tK", "dflt", "dflt"},
        {"indented comment", "[P]\n \t;K=v\n", "P", "K", "dflt", "dflt"},
        {"semicolon inside a value kept", "[P]\nK=a ;b\n", "P", "K", "d", "a ;b"},
        {"trailing blanks of the default dropped", "", "P", "K", "dflt  ", "dflt"},
        {"empty file", "", "P", "K", "dflt", "dflt"},
    };
    // Put rewrites the file for every case, so no case sees another case's bytes.
    for (const ReadCase& c : cases) {
        Put(c.file);
        EXPECT_EQ(platform::GetPrivateProfileString(c.section, c.key, c.defaultValue, m_file), c.expected)
            << c.name;
    }
}

// Notepad's "Unicode": the byte-order mark, then UTF-16LE.
std::string Utf16(std::u16string_view text)
{
    // Each UTF-16 unit is written low byte first, so U+4E2D becomes 0x2D then 0x4E. Characters
    // outside the BMP pass through as their two surrogate units.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// What a file written on Windows gives there. GBK as hex: 0xD5 0x5D is one character whose
// second byte is ']'; 0xD6 0xD0 0xCE 0xC4 is "中文" (U+4E2D U+6587).
TEST_F(PrivateProfileTest, ReadsWhatWindowsReads)
{
    const std::string bracket = "\xD5\x5D";
    const std::string a258(258, 'a');
    // The value is cut to 259 bytes before quotes are stripped. For a quote, 258 'a', "bc" and a
    // quote, the cut leaves the quote and 258 'a'. No closing quote remains, so the opening one
    // stays. With 257 'a', the quoted value is exactly 259 bytes and loses both quotes.
    const ReadCase cases[] = {
        {"line ends: CR alone", "[P]\rK=v\rL=w\r", "P", "L", "d", "w"},
        {"line ends: CR, LF and CR LF mixed", "[P]\r\nA=1\rB=2\nC=3", "P", "B", "d", "2"},
        {"line ends: a CR ends the value", "[P]\rK=a\rb=c", "P", "K", "d", "a"},
        {"line ends: a CR ends the header", "[P]\rK=v", "P", "K", "d", "v"},
        {"quotes: cut first, so an overlong quoted value keeps its opening quote",
         "[P]\nK=\"" + a258 + "bc\"\n", "P", "K", "d", "\"" + a258},
        {"quotes: a closing quote just past the buffer stays outside", "[P]\nK=\"" + a258 + "\"\n", "P", "K",
         "d", "\"" + a258},
        {"quotes: a quoted value that fits loses both", "[P]\nK=\"" + std::string(257, 'a') + "\"\n", "P",
         "K", "d", std::string(257, 'a')},
        {"no '=': the line is no key", "[P]\nK\n", "P", "K", "dflt", "dflt"},
        {"no '=': a later line of the name is the key", "[P]\nK\nK=v\n", "P", "K", "dflt", "v"},
        {"NUL: ends the value", std::string("[P]\nK=ab\0cd\n", 12), "P", "K", "d", "ab"},
        {"NUL: blanks before it dropped", std::string("[P]\nK=ab \0cd\n", 13), "P", "K", "d", "ab"},
        {"NUL: at the start gives an empty value", std::string("[P]\nK=\0cd\n", 10), "P", "K", "d", ""},
        {"before any header: the section without a name", "K=v\n[P]\nL=w\n", "", "K", "d", "v"},
        {"before any header: after a comment", ";c\nK=v\n[P]\n", "", "K", "d", "v"},
        {"before any header: a \"[]\" header holds the name", "K=v\n[]\nK=w\n", "", "K", "d", "w"},
        {"before any header: not in the first named section", "K=v\n[P]\n", "P", "K", "dflt", "dflt"},
        {"default: double quotes dropped", "", "P", "K", "\"a b\"", "a b"},
        {"default: quoted and blanks after the quote dropped first", "", "P", "K", "\"a\"  ", "a"},
        {"default: cut before its quotes go", "", "P", "K", "\"" + std::string(300, 'x') + "\"",
         "\"" + std::string(258, 'x')},
        {"GBK ']': part of the section name", "[" + bracket + "]\nK=v\n", bracket, "K", "d", "v"},
        {"GBK ']': the header ends at the next ']'", "[a" + bracket + "b] c]\nK=v\n", "a" + bracket + "b",
         "K", "d", "v"},
        {"GBK ']': the name is not cut at it", "[" + bracket + "]\nK=v\n", "\xD5", "K", "dflt", "dflt"},
        {"UTF-16: value given as GBK", Utf16(u"[P]\r\nK=\u4E2D\u6587\r\n"), "P", "K", "d",
         "\xD6\xD0\xCE\xC4"},
        {"UTF-16: GBK section name", Utf16(u"[\u4E2D\u6587]\r\nK=v\r\n"), "\xD6\xD0\xCE\xC4", "K", "d", "v"},
        {"UTF-16: names without regard to case", Utf16(u"[Patcher]\rversion=\"1.2\"\r"), "PATCHER", "Version",
         "d", "1.2"},
        {"UTF-16: missing key gives the default", Utf16(u"[P]\r\nK=v\r\n"), "P", "L", "dflt", "dflt"},
    };
    for (const ReadCase& c : cases) {
        Put(c.file);
        EXPECT_EQ(platform::GetPrivateProfileString(c.section, c.key, c.defaultValue, m_file), c.expected)
            << c.name;
    }
}

TEST_F(PrivateProfileTest, MissingFileGivesTheDefaultCutToTheBuffer)
{
    // The default goes through the same 259-byte cut as a value: 300 'x' become 259.
    EXPECT_EQ(platform::GetPrivateProfileString("P", "K", "60001", m_file), "60001");
    EXPECT_EQ(platform::GetPrivateProfileString("P", "K", std::string(300, 'x'), m_file),
              std::string(259, 'x'));
    EXPECT_FALSE(fs::exists(m_file)) << "a read must not create the file";
}

TEST_F(PrivateProfileTest, RelativeNameIsTakenFromTheCurrentDirectory)
{
    Put("[Patcher]\r\nVersion=2.0\r\n");
    const fs::path before = fs::current_path();
    // The path is relative, so the current directory decides the file. It is restored before any
    // expectation runs.
    fs::current_path(m_dir);
    const std::string read = platform::GetPrivateProfileString("Patcher", "Version", "", "./Launcher.ini");
    const bool wrote =
        platform::WritePrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "2", "./Launcher.ini");
    fs::current_path(before);
    EXPECT_EQ(read, "2.0");
    EXPECT_TRUE(wrote);
    // The new section is appended with the CR LF line ends the file already uses.
    EXPECT_EQ(Content(), "[Patcher]\r\nVersion=2.0\r\n[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=2\r\n");
}

struct WriteCase
{
    const char* name;
    std::string before;
    std::string section;
    std::string key;
    std::string value;
    std::string after;
};

TEST_F(PrivateProfileTest, WriteChangesOnlyWhatItMust)
{
    // Holds a comment line, a trailing comment after a value, blank lines and indented names. All
    // of these must survive a write byte for byte.
    const std::string crlfFile = "; publisher's settings\r\n"
                                 "[Patcher]\r\n"
                                 "UpdateServerIP = patch.example.net   ; primary\r\n"
                                 "\r\n"
                                 "[SERVERDEFAULT]\r\n"
                                 "  UPDATESERVER_INDEX = 1  \r\n"
                                 "Other=x\r\n"
                                 "\r\n"
                                 "[Launcher]\r\n"
                                 "PatchServerCount=2\r\n";
    // A replacement changes only the value text: "  UPDATESERVER_INDEX = 1  " becomes "
    // UPDATESERVER_INDEX = 2  ", keeping the blanks and the stored spelling of the name. A new key
    // goes after the section's last non-blank line. An empty file gets CR LF.
    const WriteCase cases[] = {
        {"replace keeps comments, blanks, order and CR LF", crlfFile, "SERVERDEFAULT", "UPDATESERVER_INDEX",
         "2",
         "; publisher's settings\r\n"
         "[Patcher]\r\n"
         "UpdateServerIP = patch.example.net   ; primary\r\n"
         "\r\n"
         "[SERVERDEFAULT]\r\n"
         "  UPDATESERVER_INDEX = 2  \r\n"
         "Other=x\r\n"
         "\r\n"
         "[Launcher]\r\n"
         "PatchServerCount=2\r\n"},
        {"replace matches names without regard to case and keeps their spelling", crlfFile, "serverdefault",
         "updateserver_index", "10",
         "; publisher's settings\r\n"
         "[Patcher]\r\n"
         "UpdateServerIP = patch.example.net   ; primary\r\n"
         "\r\n"
         "[SERVERDEFAULT]\r\n"
         "  UPDATESERVER_INDEX = 10  \r\n"
         "Other=x\r\n"
         "\r\n"
         "[Launcher]\r\n"
         "PatchServerCount=2\r\n"},
        {"new key goes after the section's last line, before the blank line", crlfFile, "SERVERDEFAULT",
         "New", "v",
         "; publisher's settings\r\n"
         "[Patcher]\r\n"
         "UpdateServerIP = patch.example.net   ; primary\r\n"
         "\r\n"
         "[SERVERDEFAULT]\r\n"
         "  UPDATESERVER_INDEX = 1  \r\n"
         "Other=x\r\n"
         "New=v\r\n"
         "\r\n"
         "[Launcher]\r\n"
         "PatchServerCount=2\r\n"},
        {"new key in the last section", crlfFile, "Launcher", "ServerName_1", "a",
         crlfFile + "ServerName_1=a\r\n"},
        {"new section at the end", crlfFile, "Extra", "K", "v", crlfFile + "[Extra]\r\nK=v\r\n"},
        {"LF file keeps LF", "[P]\nK=1\n", "Q", "K", "v", "[P]\nK=1\n[Q]\nK=v\n"},
        {"last line without line end gets one", "[P]\r\nK=1", "P", "L", "2", "[P]\r\nK=1\r\nL=2\r\n"},
        {"new section after a last line without line end", "[P]\r\nK=1", "Q", "L", "2",
         "[P]\r\nK=1\r\n[Q]\r\nL=2\r\n"},
        {"key without equals sign gets one", "[P]\r\nK\r\n", "P", "K", "v", "[P]\r\nK=v\r\n"},
        {"empty value replaced", "[P]\r\nK=\r\n", "P", "K", "v", "[P]\r\nK=v\r\n"},
        {"quoted value replaced whole", "[P]\r\nK=\"old\"\r\n", "P", "K", "new", "[P]\r\nK=new\r\n"},
        {"empty file", "", "P", "K", "v", "[P]\r\nK=v\r\n"},
        {"spaces around the names dropped, the value written as given", "", " P ", " K ", " v ",
         "[P]\r\nK= v \r\n"},
        {"empty section name", "[P]\r\nK=1\r\n", "", "K", "v", "[P]\r\nK=1\r\n[]\r\nK=v\r\n"},
        {"GBK value written as bytes", "[P]\r\nK=1\r\n", "P", "K", "\xD6\xD0\xCE\xC4",
         "[P]\r\nK=\xD6\xD0\xCE\xC4\r\n"},
    };
    for (const WriteCase& c : cases) {
        Put(c.before);
        EXPECT_TRUE(platform::WritePrivateProfileString(c.section, c.key, c.value, m_file)) << c.name;
        EXPECT_EQ(Content(), c.after) << c.name;
    }
}

TEST_F(PrivateProfileTest, WritesFilesMadeOnWindowsInTheirOwnForm)
{
    const std::string bracket = "\xD5\x5D";
    // The first line end in the file decides the style of new lines: "[P]\nK=1\r\n" gets LF. In a
    // UTF-16 file, a value given as GBK bytes is stored as UTF-16.
    const WriteCase cases[] = {
        {"CR lines: a value replaced in place", "[P]\rK=1\rL=2\r", "P", "K", "9", "[P]\rK=9\rL=2\r"},
        {"CR lines: a new key gets a CR", "[P]\rK=1\r", "P", "L", "2", "[P]\rK=1\rL=2\r"},
        {"CR lines: a new section after a last line without line end", "[P]\rK=1", "Q", "L", "2",
         "[P]\rK=1\r[Q]\rL=2\r"},
        {"mixed line ends: the first one decides", "[P]\nK=1\r\n", "Q", "L", "2", "[P]\nK=1\r\n[Q]\nL=2\n"},
        {"NUL: the bytes after it stay", std::string("[P]\r\nK=ab\0cd\r\n", 14), "P", "K", "x",
         std::string("[P]\r\nK=x\0cd\r\n", 13)},
        {"before any header: replaced there", "K=1\r\n[P]\r\nK=2\r\n", "", "K", "9", "K=9\r\n[P]\r\nK=2\r\n"},
        {"before any header: a new key joins them", "K=1\r\n[P]\r\n", "", "L", "2", "K=1\r\nL=2\r\n[P]\r\n"},
        {"GBK ']': the section found", "[" + bracket + "]\r\nK=1\r\n", bracket, "K", "2",
         "[" + bracket + "]\r\nK=2\r\n"},
        {"GBK ']': a new section", "", bracket, "K", "v", "[" + bracket + "]\r\nK=v\r\n"},
        {"UTF-16: replaced in place, still UTF-16", Utf16(u"[P]\r\nK=1\r\nL=\u4E2D\r\n"), "P", "K",
         "\xD6\xD0\xCE\xC4", Utf16(u"[P]\r\nK=\u4E2D\u6587\r\nL=\u4E2D\r\n")},
        {"UTF-16: a new section", Utf16(u"[P]\rK=1\r"), "\xD6\xD0\xCE\xC4", "K", "v",
         Utf16(u"[P]\rK=1\r[\u4E2D\u6587]\rK=v\r")},
    };
    for (const WriteCase& c : cases) {
        Put(c.before);
        EXPECT_TRUE(platform::WritePrivateProfileString(c.section, c.key, c.value, m_file)) << c.name;
        EXPECT_EQ(Content(), c.after) << c.name;
    }
}

TEST_F(PrivateProfileTest, WriteCreatesTheFileAndReadsBack)
{
    ASSERT_TRUE(platform::WritePrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "3", m_file));
    // A file created from nothing uses CR LF.
    EXPECT_EQ(Content(), "[SERVERDEFAULT]\r\nUPDATESERVER_INDEX=3\r\n");
    const std::string gbk = "\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7"; // 更新服务器
    ASSERT_TRUE(platform::WritePrivateProfileString("Launcher", "ServerName_1", gbk, m_file));
    // Reading back with lower-case names shows the stored name matches without regard to case, and
    // the GBK bytes return unchanged.
    EXPECT_EQ(platform::GetPrivateProfileString("launcher", "servername_1", "", m_file), gbk);
    EXPECT_EQ(platform::GetPrivateProfileString("SERVERDEFAULT", "UPDATESERVER_INDEX", "", m_file), "3");
}

TEST_F(PrivateProfileTest, RefusedWritesLeaveTheFileAlone)
{
    const std::string ansi = "[P]\r\nK=1\r\n";
    const std::string unicode = Utf16(u"[P]\r\nK=1\r\n");
    const std::string bracket = "\xD5\x5D";
    struct Bad
    {
        const char* name;
        std::string before;
        std::string section;
        std::string key;
        std::string value;
    } cases[] = {
        {"line break in the value", ansi, "P", "K", "1\r\n[Evil]\r\nX=1"},
        {"CR alone in the value", ansi, "P", "K", "1\r[Evil]\rX=1"},
        {"NUL in the value", ansi, "P", "K",
         std::string("1\0"
                     "2",
                     3)},
        {"line feed in the key", ansi, "P", "K\nX", "1"},
        {"line break in the section", ansi, "P]\n[Q", "K", "1"},
        {"equals sign in the key", ansi, "P", "K=X", "1"},
        {"key that would be a comment", ansi, "P", ";K", "1"},
        {"key that would be a section", ansi, "P", "[K", "1"},
        {"closing bracket in the section", ansi, "P]Q", "K", "1"},
        {"closing bracket after a GBK ']'", ansi, bracket + "]Q", "K", "1"},
        {"empty key", ansi, "P", "", "1"},
        {"UTF-16: bytes that are no GBK text", unicode, "P", "K", "\x81"},
        {"UTF-16: an odd last byte", unicode + "x", "P", "K", "2"},
    };
    for (const Bad& c : cases) {
        Put(c.before);
        EXPECT_FALSE(platform::WritePrivateProfileString(c.section, c.key, c.value, m_file)) << c.name;
        // A refused write must not touch any byte, including line ends and the byte-order mark.
        EXPECT_EQ(Content(), c.before) << c.name;
    }
}

TEST_F(PrivateProfileTest, WriteLeavesNoTemporaryFileAndKeepsThePermissions)
{
    Put("[P]\nK=1\n");
    // Mode 0640 differs from the usual creation mode, so a rewrite that lost the permissions would
    // show.
    ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);
    ASSERT_TRUE(platform::WritePrivateProfileString("P", "K", "2", m_file));
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir))
        ++entries;
    // Exactly one entry must remain: the rewritten Launcher.ini, with no temporary file beside it.
    EXPECT_EQ(entries, 1);
    struct stat st = {};
    ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
    // The 07777 mask also takes in the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PrivateProfileTest, WriteThroughASymlinkEditsTheTarget)
{
    const fs::path real = m_dir / "real.ini";
    {
        std::ofstream out(real, std::ios::binary);
        out << "[P]\r\nK=1\r\n";
    }
    fs::create_symlink(real, m_file);
    ASSERT_TRUE(platform::WritePrivateProfileString("P", "K", "2", m_file));
    // The link must stay a link. Content() reads through it, so the target holds the new value.
    EXPECT_TRUE(fs::is_symlink(m_file));
    EXPECT_EQ(Content(), "[P]\r\nK=2\r\n");
}

TEST_F(PrivateProfileTest, WriteIntoAMissingDirectoryFails)
{
    // The parent directory does not exist, so the write must fail rather than create it.
    EXPECT_FALSE(
        platform::WritePrivateProfileString("P", "K", "1", (m_dir / "no" / "Launcher.ini").string()));
}

} // namespace

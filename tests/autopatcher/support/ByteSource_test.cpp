#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "PatchInputs.h"
#include "ScopedInstallDir.h"
#include "autopatcher/support/ByteSource.h"

using namespace autopatcher;

namespace {

using namespace patchinputs;

constexpr std::size_t M = 1 << 20;

// A file of a few of the source's 1 MiB blocks, the last one short; held in memory or read from
// the file.
class ByteSourceTest : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.IsValid());
        const std::string path = m_dir.Path("input").string();
        ASSERT_TRUE(ScopedInstallDir::WriteFile(path, std::string(m_data.begin(), m_data.end())));
        if (!GetParam()) {
            m_source = std::make_unique<ByteSource>(m_data);
            return;
        }
        auto opened = ByteSource::Open(path);
        ASSERT_TRUE(opened.Ok()) << opened.Message();
        m_source = std::move(opened.Value());
    }

    // Whether From, called as often as it takes, gives the file's bytes [x, x + length).
    ::testing::AssertionResult ReadsBack(std::uint64_t x, std::size_t length)
    {
        while (length > 0) {
            std::size_t available = 0;
            const std::uint8_t* bytes = m_source->From(x, available);
            if (available == 0 || x + available > m_data.size())
                return ::testing::AssertionFailure() << available << " bytes available at " << x;
            const std::size_t n = std::min(available, length);
            if (std::memcmp(bytes, m_data.data() + x, n) != 0)
                return ::testing::AssertionFailure() << "other bytes at " << x;
            if (m_source->At(x) != m_data[x])
                return ::testing::AssertionFailure() << "another byte at " << x;
            x += n;
            length -= n;
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Holds(const platform::Result<const std::uint8_t*>& loaded,
                                     std::uint64_t offset, std::size_t length)
    {
        if (!loaded)
            return ::testing::AssertionFailure() << loaded.Message();
        if (length > 0 && std::memcmp(loaded.Value(), m_data.data() + offset, length) != 0)
            return ::testing::AssertionFailure() << "other bytes from " << offset;
        return ::testing::AssertionSuccess();
    }

    const Bytes m_data = Random(3 * M + 123457, 8);
    ScopedInstallDir m_dir{"byte-source"};
    std::unique_ptr<ByteSource> m_source;
};

// Windows loaded one after another, overlapping the one before or not, hold the file's bytes, and
// reads from anywhere (across the window's ends and the blocks beside it) give them too.
TEST_P(ByteSourceTest, WindowsAndReadsGiveTheFilesBytes)
{
    ASSERT_EQ(m_source->Size(), m_data.size());
    EXPECT_EQ(m_source->InMemory(), !GetParam());
    const std::uint64_t size = m_data.size();
    const struct
    {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
    } windows[] = {
        {"the first", M + 200000, M},
        {"overlapping its end", 2 * M, M},
        {"overlapping its start", M + 500000, M},
        {"the same again", M + 500000, M},
        {"inside it", M + 600000, 1000},
        {"apart from it", 10, 5000},
        {"empty", 77, 0},
        {"the file's end", size - 300000, 300000},
        {"the whole file", 0, m_data.size()},
    };
    for (const auto& window : windows) {
        SCOPED_TRACE(window.name);
        ASSERT_TRUE(Holds(m_source->Load(window.offset, window.length), window.offset, window.length));
        const std::uint64_t end = window.offset + window.length;
        for (const std::uint64_t x : {window.offset, end - std::min<std::uint64_t>(end, 3)})
            EXPECT_TRUE(ReadsBack(x, static_cast<std::size_t>(std::min<std::uint64_t>(10, size - x))));
        EXPECT_TRUE(ReadsBack(0, 1000));
        EXPECT_TRUE(ReadsBack(M - 5, 10));            // across a block boundary
        EXPECT_TRUE(ReadsBack(2 * M - 100, M + 200)); // across two
        EXPECT_TRUE(ReadsBack(size - 1, 1));
    }
    EXPECT_TRUE(ReadsBack(0, m_data.size()));
    EXPECT_TRUE(m_source->ReadError().empty());
}

// A window read ahead into a buffer of the caller's, then adopted, is the window; the buffer
// comes back with the previous window's memory, and reading ahead into it again leaves the adopted
// window as it was. A window loaded next keeps what it shares with an adopted one, also when its
// memory must grow.
TEST_P(ByteSourceTest, WindowsReadAheadAreAdopted)
{
    std::vector<std::uint8_t> buffer;
    const struct
    {
        bool adopt; // else Load
        std::uint64_t offset;
        std::size_t length;
    } steps[] = {
        {true, M / 2 + 1000, 2000}, {false, M / 2, M},     {true, M, M},
        {true, 2 * M + 5, M},       {false, 2 * M, M / 2}, {true, M / 2, M},
        {false, M / 2 - 1000, M},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.adopt ? "adopted " : "loaded ") + std::to_string(step.offset));
        if (step.adopt) {
            ASSERT_TRUE(
                Holds(m_source->ReadAhead(step.offset, step.length, buffer), step.offset, step.length));
            m_source->Adopt(step.offset, step.length, buffer);
            ASSERT_TRUE(Holds(m_source->ReadAhead(0, 5000, buffer), 0, 5000));
        } else {
            ASSERT_TRUE(Holds(m_source->Load(step.offset, step.length), step.offset, step.length));
        }
        EXPECT_TRUE(ReadsBack(step.offset, step.length));
    }
}

// Windows reaching past the end are refused, and change nothing.
TEST_P(ByteSourceTest, WindowsPastTheEndAreRefused)
{
    const std::uint64_t size = m_data.size();
    ASSERT_TRUE(Holds(m_source->Load(M, 1000), M, 1000));
    const struct
    {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        bool ok;
    } rows[] = {
        {"ending at the end", size - 10, 10, true},         {"empty, at the end", size, 0, true},
        {"one byte past the end", size - 10, 11, false},    {"starting past the end", size + 1, 0, false},
        {"a length that wraps around", 5, SIZE_MAX, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> buffer;
        const auto ahead = m_source->ReadAhead(row.offset, row.length, buffer);
        const auto loaded = m_source->Load(row.offset, row.length);
        EXPECT_EQ(ahead.Ok(), row.ok);
        EXPECT_EQ(loaded.Ok(), row.ok);
        if (!row.ok) {
            EXPECT_NE(loaded.Message().find("beyond the end"), std::string::npos) << loaded.Message();
            EXPECT_NE(ahead.Message().find("beyond the end"), std::string::npos) << ahead.Message();
        }
        EXPECT_TRUE(ReadsBack(M, 1000));
    }
    EXPECT_TRUE(m_source->ReadError().empty());
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndFromAFile, ByteSourceTest, testing::Bool(),
                         [](const auto& row) { return std::string(row.param ? "file" : "memory"); });

// A file that becomes shorter while it is read: the window that needs the missing bytes fails
// with an error naming the file, which stays the first error; reads from then on give zeros, so
// the patch maker stops at its next check instead of reading on.
TEST(ByteSource, AFileCutShortGivesAnError)
{
    ScopedInstallDir dir("byte-source");
    ASSERT_TRUE(dir.IsValid());
    const Bytes data = Random(3 * M, 9);
    const auto path = dir.Write("input", std::string(data.begin(), data.end()));
    auto opened = ByteSource::Open(path.string());
    ASSERT_TRUE(opened.Ok()) << opened.Message();
    ByteSource& source = *opened.Value();
    ASSERT_TRUE(source.Load(2 * M - 1000, M).Ok());
    ASSERT_EQ(::truncate(path.c_str(), 2 * M), 0);

    EXPECT_EQ(source.Size(), 3 * M);
    // Overlapping the window before, so only the bytes it lacks are read.
    const auto loaded = source.Load(2 * M - 500, M);
    ASSERT_FALSE(loaded.Ok());
    EXPECT_NE(loaded.Message().find(path.string()), std::string::npos) << loaded.Message();
    EXPECT_EQ(source.ReadError(), loaded.Message());
    for (const std::uint64_t x : {2 * M - 400, 2 * M + 10, 3 * M - 1}) {
        std::size_t available = 0;
        EXPECT_EQ(source.From(x, available)[0], 0) << x;
        EXPECT_GE(available, 1u);
        EXPECT_EQ(source.At(x), 0) << x;
    }
    EXPECT_EQ(source.ReadError(), loaded.Message());
}

TEST(ByteSource, OpenRefusesWhatIsNoFile)
{
    ScopedInstallDir dir("byte-source");
    ASSERT_TRUE(dir.IsValid());
    const struct
    {
        const char* name;
        std::string path;
        const char* reason;
    } rows[] = {
        {"missing", dir.Path("missing").string(), "cannot open"},
        {"a folder", dir.Path().string(), "not a regular file"},
    };
    for (const auto& row : rows) {
        const auto opened = ByteSource::Open(row.path);
        ASSERT_FALSE(opened.Ok()) << row.name;
        EXPECT_NE(opened.Message().find(row.reason), std::string::npos)
            << row.name << ": " << opened.Message();
        EXPECT_NE(opened.Message().find(row.path), std::string::npos) << row.name << ": " << opened.Message();
    }
}

} // namespace

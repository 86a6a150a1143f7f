#pragma once

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

// A temporary install directory that is the current directory for the length of a test, with
// the game's settings folder in place.
class InstallDirectory : public ::testing::Test
{
public:
    static void Put(const std::filesystem::path& file, const std::string& bytes)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string Content(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "game-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(m_dir / "Bin" / "Bin" / "Release");
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_dir);
    }

    std::filesystem::path UserSetting() const
    {
        return m_dir / "Bin" / "Bin" / "Release" / "UserSetting.cfg";
    }
    std::filesystem::path System() const { return m_dir / "Bin" / "Bin" / "Release" / "System.cfg"; }
    std::filesystem::path LauncherIni() const { return m_dir / "Launcher.ini"; }

    std::filesystem::path m_dir;
    std::filesystem::path m_previous;
};

// Readable failures for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

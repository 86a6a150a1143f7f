#pragma once

#include <QString>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"

// A temporary install directory that is the current directory for the length of a test, with
// the game's settings folder in place.
class InstallDirectory : public ::testing::Test
{
public:
    static void Put(const std::filesystem::path& file, const std::string& bytes)
    {
        ScopedInstallDir::WriteFile(file, bytes);
    }
    static std::string Content(const std::filesystem::path& file) { return ScopedInstallDir::ReadFile(file); }

protected:
    void SetUp() override
    {
        m_previous = std::filesystem::current_path();
        ASSERT_TRUE(m_install.MakeCurrent());
        m_dir = m_install.Path();
        std::filesystem::create_directories(m_dir / "Bin" / "Bin" / "Release");
    }

    std::filesystem::path UserSetting() const
    {
        return m_dir / "Bin" / "Bin" / "Release" / "UserSetting.cfg";
    }
    std::filesystem::path System() const { return m_dir / "Bin" / "Bin" / "Release" / "System.cfg"; }
    std::filesystem::path LauncherIni() const { return m_dir / "Launcher.ini"; }

    ScopedInstallDir m_install{"game"};
    std::filesystem::path m_dir;
    std::filesystem::path m_previous; // the current directory the test started in
};

// Readable failures for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

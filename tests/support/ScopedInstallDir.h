#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A temporary folder made for one test and removed, with everything in it, after it. The helpers
// take paths relative to the folder (an absolute path is taken as it is) and make the folders a
// file needs.
class ScopedInstallDir
{
public:
    // The folder's name starts with `name` (a blank in it tests paths with blanks).
    explicit ScopedInstallDir(std::string_view name = "test");
    ~ScopedInstallDir(); // also gives back the current directory MakeCurrent took
    ScopedInstallDir(const ScopedInstallDir&) = delete;
    ScopedInstallDir& operator=(const ScopedInstallDir&) = delete;

    // False when no folder could be made: a test asserts this first.
    bool IsValid() const { return !m_path.empty(); }
    // The folder, without symbolic links in its path.
    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path Path(const std::filesystem::path& relative) const { return m_path / relative; }
    // Makes the folder (or one below it) the current directory until this object goes.
    bool MakeCurrent(const std::filesystem::path& relative = {});

    // Writes `bytes` as the whole file; the file's path, empty when it could not be written.
    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const;
    // A shell script running `body`, with the given permissions; its path.
    std::filesystem::path
    WriteScript(const std::filesystem::path& relative, std::string_view body,
                std::filesystem::perms permissions = std::filesystem::perms::owner_all) const;
    // The file's bytes; empty when it cannot be read.
    std::string Read(const std::filesystem::path& relative) const;
    bool Exists(const std::filesystem::path& relative) const;

    // The same for any path, for helpers that have no folder at hand; false when it failed.
    static bool WriteFile(const std::filesystem::path& file, std::string_view bytes);
    static std::string ReadFile(const std::filesystem::path& file);

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previousCurrent;
};

/*
 * Makes a temporary test folder and removes it again. The constructor creates a uniquely named
 * folder under the system temp directory and keeps its canonical path; the helpers resolve
 * relative paths against it and do nothing when no folder was made. MakeCurrent remembers the
 * directory it first replaced, and the destructor restores it before deleting the tree. Write and
 * WriteScript go through the static WriteFile, which creates missing parent folders.
 */
#include "ScopedInstallDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

ScopedInstallDir::ScopedInstallDir(std::string_view name)
{
    std::error_code ec;
    // mkdtemp fills in the six X's in place, so the string must be writable; on any failure m_path
    // stays empty and IsValid is false.
    std::string pattern = (fs::temp_directory_path(ec) / (std::string(name) + "-XXXXXX")).string();
    // canonical drops symbolic links, so Path() equals what current_path() reports after
    // MakeCurrent.
    if (!ec && ::mkdtemp(pattern.data()))
        m_path = fs::canonical(pattern, ec);
}

ScopedInstallDir::~ScopedInstallDir()
{
    std::error_code ignored;
    // Before the folder goes: a current directory that no longer exists breaks the next test.
    if (!m_previousCurrent.empty())
        fs::current_path(m_previousCurrent, ignored);
    if (m_path.empty())
        return;
    // std::filesystem, not QDir: tests leave GBK names, which Qt cannot take apart.
    std::error_code failed;
    fs::remove_all(m_path, failed);
    if (!failed)
        return;
    // A test may leave folders it made read-only: open them up from the top, then try again.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    // Only real folders are opened up, never symlink targets, and the walk stops at the first
    // error.
    for (auto it = fs::recursive_directory_iterator(m_path, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk))
        if (!it->is_symlink(ignored) && it->is_directory(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

bool ScopedInstallDir::MakeCurrent(const fs::path& relative)
{
    std::error_code ec;
    const fs::path previous = fs::current_path(ec);
    if (!IsValid() || ec)
        return false;
    fs::current_path(Path(relative), ec);
    if (ec)
        return false;
    // Only the first call records it, so after several calls the destructor still returns to the
    // directory from before the first.
    if (m_previousCurrent.empty())
        m_previousCurrent = previous;
    return true;
}

fs::path ScopedInstallDir::Write(const fs::path& relative, std::string_view bytes) const
{
    if (!IsValid()) // never beside whatever the current directory is
        return {};
    const fs::path file = Path(relative);
    return WriteFile(file, bytes) ? file : fs::path();
}

fs::path ScopedInstallDir::WriteScript(const fs::path& relative, std::string_view body,
                                       fs::perms permissions) const
{
    // If the write fails, no permissions are set; a later permissions failure is ignored and the
    // path is still returned.
    const fs::path file = Write(relative, "#!/bin/sh\n" + std::string(body) + "\n");
    if (file.empty())
        return {};
    std::error_code ec;
    fs::permissions(file, permissions, ec);
    return file;
}

std::string ScopedInstallDir::Read(const fs::path& relative) const
{
    return IsValid() ? ReadFile(Path(relative)) : std::string();
}

bool ScopedInstallDir::Exists(const fs::path& relative) const
{
    std::error_code ec;
    return IsValid() && fs::exists(Path(relative), ec);
}

bool ScopedInstallDir::WriteFile(const fs::path& file, std::string_view bytes)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A parent-folder failure is ignored here: the open then fails and good() returns false.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

std::string ScopedInstallDir::ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

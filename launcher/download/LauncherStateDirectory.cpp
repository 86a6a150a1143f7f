/*
 * Makes or reuses "<installDir>/.launcher", then checks through lstat that it is a directory owned
 * by the effective user and removes any group or other permission bits.
 */
#include "LauncherStateDirectory.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

platform::Result<std::filesystem::path> LauncherStateDirectory(const std::filesystem::path& installDir)
{
    const std::filesystem::path directory = installDir / ".launcher";
    // EEXIST is accepted so an existing directory is reused; the checks below decide whether it
    // may be.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return platform::Fail("cannot create " + directory.string() + ": " + std::strerror(errno), errno);
    struct stat info
    {
    };
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test.
    if (::lstat(directory.c_str(), &info) != 0)
        return platform::Fail("cannot read " + directory.string() + ": " + std::strerror(errno), errno);
    if (!S_ISDIR(info.st_mode))
        return platform::Fail(directory.string() + " is not a directory", ENOTDIR);
    if (info.st_uid != ::geteuid())
        return platform::Fail(directory.string() + " belongs to another user", EPERM);
    // Example: mode 0755 leaves 055 in the low bits, so chmod sets 0700; a mode of 0700 is left
    // alone.
    if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0)
        return platform::Fail("cannot make " + directory.string() + " private: " + std::strerror(errno),
                              errno);
    return directory;
}

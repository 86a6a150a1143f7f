#include "autopatcher/repository/StagedFiles.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "autopatcher/support/UniqueFd.h"

namespace fs = std::filesystem;

namespace autopatcher {

StagedFiles::~StagedFiles()
{
    for (const auto& staged : m_files)
        ::unlink(staged.first.c_str());
}

void StagedFiles::RemoveLeftovers(const std::string& dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".tmp")
            fs::remove(it->path(), ec);
}

void StagedFiles::Add(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.emplace_back(TempFor(path), path);
}

platform::Status StagedFiles::Commit()
{
    if (m_files.empty())
        return {};
    UniqueFd dir(::open(m_appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsOpen() || ::syncfs(dir.Get()) != 0)
        return UniqueFd::Errno("cannot flush " + m_appDir);
    // On a failure the destructor removes what is still staged; a renamed name is gone already.
    for (const auto& [tmp, path] : m_files)
        if (std::rename(tmp.c_str(), path.c_str()) != 0)
            return UniqueFd::Errno("cannot store " + path);
    m_files.clear();
    // The renames must be on disk before an index names what they made.
    for (const char* sub : {"objects", "patches"}) {
        const std::string path = m_appDir + "/" + sub;
        UniqueFd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d.IsOpen() || ::fsync(d.Get()) != 0)
            return UniqueFd::Errno("cannot flush " + path);
    }
    return {};
}

} // namespace autopatcher

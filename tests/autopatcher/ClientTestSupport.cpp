#include "ClientTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include <sys/stat.h>

#include "ScopedInstallDir.h"

using namespace autopatcher;

namespace fs = std::filesystem;

namespace clienttest {

void WriteFile(const std::string& path, const std::string& content)
{
    ScopedInstallDir::WriteFile(path, content);
}

std::string ReadFile(const std::string& path)
{
    return ScopedInstallDir::ReadFile(path);
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

unsigned int Mode(const std::string& path)
{
    struct stat st
    {
    };
    // stat follows links. Its result is ignored, so on failure the zero-initialised st makes Mode
    // return 0.
    stat(path.c_str(), &st);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

std::vector<std::string> ListFiles(const std::string& root)
{
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& entry = *it;
        // Only at depth 0, so a nested folder with that name is listed.
        if (it.depth() == 0 && entry.path().filename() == ".launcher") {
            it.disable_recursion_pending(); // the client's own state, not an install file
            continue;
        }
        if (entry.is_regular_file() || entry.is_symlink())
            out.push_back(entry.path().lexically_relative(root).string());
    }
    // Sorting makes comparisons independent of directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
    // std::mt19937 is fully specified, so a seed gives the same bytes on every platform; each draw
    // is cut to its low byte.
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

bool FetchRun::Before(const std::string& first, const std::string& second) const
{
    const auto a = std::find(lines.begin(), lines.end(), first);
    const auto b = std::find(lines.begin(), lines.end(), second);
    // Uses the first occurrence of each line; false if either is missing or both are the same
    // line.
    return a != lines.end() && b != lines.end() && a < b;
}

bool FetchRun::Has(const std::string& line) const
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

FetchRun Fetch(unsigned short port, const std::string& dir, const std::string& app,
               const std::string& restartProgram, bool verify)
{
    FetchSession::Options options;
    options.application = app;
    options.host = "127.0.0.1";
    options.port = port;
    options.directory = dir;
    options.timeouts.connect = std::chrono::seconds(5);
    options.timeouts.stall = std::chrono::seconds(10);
    options.restartProgram = restartProgram;
    options.verify = verify;
    FetchRun run;
    FetchSession session;
    // The callback appends lines in the order the session reports them.
    run.result = session.Run(options, [&](const std::string& line) { run.lines.push_back(line); });
    return run;
}

} // namespace clienttest

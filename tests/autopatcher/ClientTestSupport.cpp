#include "ClientTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>

using namespace autopatcher;

namespace fs = std::filesystem;

namespace clienttest {

std::string MakeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "apclient-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0;
}

unsigned int Mode(const std::string& path)
{
    struct stat st
    {
    };
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> ListFiles(const std::string& root)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() || entry.is_symlink())
            out.push_back(entry.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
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
    return a != lines.end() && b != lines.end() && a < b;
}

bool FetchRun::Has(const std::string& line) const
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

FetchRun Fetch(unsigned short port, const std::string& dir, const std::string& app,
               const std::string& restartProgram)
{
    FetchSession::Options options;
    options.application = app;
    options.host = "127.0.0.1";
    options.port = port;
    options.directory = dir;
    options.connectTimeout = 5;
    options.stallTimeout = 10;
    options.restartProgram = restartProgram;
    FetchRun run;
    FetchSession session;
    run.result = session.Run(options, [&](const std::string& line) { run.lines.push_back(line); });
    return run;
}

} // namespace clienttest

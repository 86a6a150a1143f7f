/*
 * Tells whether a program is running by walking the all-digit directories under a proc-style root.
 * For each process it gathers up to three names: the comm file, the base name of the exe link and
 * the base name of argv[0]. Each name is compared with the wanted one, ignoring ASCII case and a
 * trailing .exe. Any error while listing the root ends the search with false.
 */
#include "ProcessScan.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string WithoutExe(const std::string& lowerName)
{
    constexpr std::string_view exe = ".exe";
    // The size test keeps a bare ".exe" from becoming empty.
    if (lowerName.size() > exe.size() && lowerName.ends_with(exe))
        return lowerName.substr(0, lowerName.size() - exe.size());
    return lowerName;
}

// The last component of a path written with either separator (Wine keeps "C:\...").
std::string_view BaseName(std::string_view path)
{
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string ReadSmallFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::string text;
    char buffer[4096];
    // A single read of at most 4096 bytes; gcount gives how many arrived, which is zero for an
    // empty or unreadable file.
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
    return text;
}

std::vector<std::string> NamesOfProcess(const std::filesystem::path& dir)
{
    std::vector<std::string> names;

    std::string comm = ReadSmallFile(dir / "comm");
    // comm ends with a newline, which is stripped so the name compares equal.
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    if (!comm.empty())
        names.push_back(comm);

    std::error_code ec;
    // The exe link may be unreadable for another user's process; ec then skips it.
    const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec && !exe.empty())
        names.emplace_back(BaseName(exe.string()));

    const std::string cmdline = ReadSmallFile(dir / "cmdline");
    // cmdline holds NUL-separated arguments, so the C string is argv[0].
    const std::string_view argv0(cmdline.c_str()); // up to the first NUL
    if (!argv0.empty())
        names.emplace_back(BaseName(argv0));
    return names;
}

bool IsProcessDirectory(const std::filesystem::directory_entry& entry)
{
    // Only all-digit names are processes; other entries under the root are skipped.
    const std::string name = entry.path().filename().string();
    if (name.empty())
        return false;
    for (char c : name) {
        if (c < '0' || c > '9')
            return false;
    }
    std::error_code ec;
    return entry.is_directory(ec);
}

} // namespace

ProcessScan::ProcessScan(std::filesystem::path procRoot) : m_procRoot(std::move(procRoot)) {}

bool ProcessScan::IsProgramRunning(std::string_view programName) const
{
    // Both sides are normalised the same way, so "Game.EXE" matches a process named "game".
    const std::string wanted = WithoutExe(Lower(programName));
    if (wanted.empty())
        return false;

    std::error_code ec;
    std::filesystem::directory_iterator it(m_procRoot, ec);
    if (ec)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error while stepping through the entries ends the scan with false.
        if (ec)
            return false;
        if (!IsProcessDirectory(*it))
            continue;
        // Processes come and go during the walk; one that vanished simply yields no names.
        for (const std::string& name : NamesOfProcess(it->path())) {
            if (WithoutExe(Lower(name)) == wanted)
                return true;
        }
    }
    return false;
}

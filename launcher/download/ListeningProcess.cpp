/*
 * Finds who listens on a TCP port in two steps: ListeningInodes collects the inodes of listening
 * sockets on that port from procRoot's net/tcp and net/tcp6 tables, then Find walks the numeric
 * process directories and asks HoldsSocket whether one of those inodes is among a process's open
 * descriptors. Link reads that process's exe and cwd links for the result.
 */
#include "ListeningProcess.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr const char* kListenState = "0A";

// Socket inodes listening on `port`, from the kernel's tables ("local_address" is HEX-IP:HEX-PORT).
std::set<std::string> ListeningInodes(int port, const std::filesystem::path& procRoot)
{
    std::set<std::string> inodes;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(procRoot / table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The ten columns are read in order; a line that runs short fails the stream and is
            // skipped by the test below.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            if (!fields || state != kListenState || colon == std::string::npos)
                continue;
            // The port is the hexadecimal text after the last colon: "0100007F:1A85" gives 0x1A85,
            // port 6789. An inode of "0" is not collected.
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0")
                inodes.insert(inode);
        }
    }
    return inodes;
}

// Whether a process holds one of `inodes` among its open files.
bool HoldsSocket(const std::filesystem::path& processDir, const std::set<std::string>& inodes)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(processDir / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // substr(8, size - 9) takes the text between "socket:[" and "]": for "socket:[12345]", 14
        // characters, it is "12345".
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        // "socket:[12345]"
        if (!linkError && target.starts_with("socket:[") && target.ends_with("]") &&
            inodes.count(target.substr(8, target.size() - 9)) > 0)
            return true;
    }
    return false;
}

std::filesystem::path Link(const std::filesystem::path& link)
{
    std::error_code ec;
    // On an error the target is empty, so the result is an empty path.
    std::string target = std::filesystem::read_symlink(link, ec).string();
    // A program file replaced while it runs reads as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted))
        target.resize(target.size() - kDeleted.size());
    return target;
}

} // namespace

std::optional<ListeningProcess> ListeningProcess::Find(int port, const std::filesystem::path& procRoot)
{
    const auto inodes = ListeningInodes(port, procRoot);
    // Without a listening inode no process directory is scanned.
    if (inodes.empty())
        return std::nullopt;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names are process directories; others such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!HoldsSocket(it->path(), inodes))
            continue;
        // The first matching process in directory order is returned; its pid comes from the
        // directory name.
        return ListeningProcess{std::strtol(name.c_str(), nullptr, 10), Link(it->path() / "exe"),
                                Link(it->path() / "cwd")};
    }
    return std::nullopt;
}

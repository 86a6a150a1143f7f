// patch_make_bench OLD NEW PATCH: makes the patch from OLD to NEW with the file entry point,
// spooling beside PATCH, and prints the seconds taken, the processor seconds (on a shared machine
// the steadier figure) and the peak resident memory in bytes.
#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "autopatcher/diff/BsDiff.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: patch_make_bench OLD NEW PATCH\n", stderr);
        return 2;
    }
    const std::string patchPath = argv[3];
    const std::size_t slash = patchPath.rfind('/');
    const std::string spool = slash == std::string::npos ? "." : patchPath.substr(0, slash);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("patch_make_bench: cannot create the patch");
        return 1;
    }
    const platform::Status made = autopatcher::BsDiff::CreateFromFiles(argv[1], argv[2], fd, spool);
    ::close(fd);
    if (!made) {
        std::fprintf(stderr, "patch_make_bench: %s\n", made.Message().c_str());
        return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf(
        "%.3f %.3f %lld\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<long long>(usage.ru_maxrss) * 1024);
    return 0;
}

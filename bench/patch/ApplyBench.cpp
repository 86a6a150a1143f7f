// patch_apply_bench OLD NEW PATCH [SKIP]: applies PATCH (after SKIP leading bytes, e.g. the
// 4-byte hash of a stored payload) to OLD, writes NEW, prints the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/patch/PatchApplier.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: patch_apply_bench OLD NEW PATCH [SKIP]\n", stderr);
        return 2;
    }
    // SKIP defaults to 0 and is read as a decimal count of bytes.
    const std::size_t skip = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    // The clock starts before the patch is read, so the printed time includes reading PATCH and
    // writing NEW.
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::uint8_t> patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A patch shorter than SKIP cannot have its leading bytes removed.
    if (patch.size() < skip) {
        std::fputs("patch_apply_bench: patch too short\n", stderr);
        return 1;
    }
    patch.erase(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(skip));
    const int oldFd = ::open(argv[1], O_RDONLY);
    const int newFd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st
    {
    };
    if (oldFd < 0 || newFd < 0 || ::fstat(oldFd, &st) != 0) {
        std::fputs("patch_apply_bench: cannot open the files\n", stderr);
        return 1;
    }
    // The reader succeeds only when pread fills the whole request at that offset of OLD; the
    // writer appends to NEW in call order and succeeds only on a full write.
    const platform::Status r = autopatcher::PatchApplier::Apply(
        patch, static_cast<std::uint64_t>(st.st_size),
        [oldFd](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            return ::pread(oldFd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
        },
        [newFd](const std::uint8_t* data, std::size_t length) {
            return ::write(newFd, data, length) == static_cast<ssize_t>(length);
        });
    ::close(oldFd);
    ::close(newFd);
    if (!r) {
        std::fprintf(stderr, "patch_apply_bench: %s\n", r.Message().c_str());
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

// Digesting the core resources: our pipeline against coreutils' md5sum over the same files,
// with the page cache warm for both. Usage: bench_md5 [files] [MiB per file] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "launcher/download/FileMd5.h"
#include "launcher/download/Md5Pipeline.h"

namespace fs = std::filesystem;

namespace {

// User plus system time of RUSAGE_SELF (this process, all threads) or RUSAGE_CHILDREN (children
// waited for), in seconds.
double CpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Defaults: 400 files of 5 MiB each in the system temporary directory, printed as 2.10 GB (400
    // × 5 × 1048576 bytes / 1e9).
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 400;
    const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 5;
    const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    std::string pattern = (parent / "bench_md5_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created directory's name.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    // Its destructor removes the directory and its files on every return from main, the early ones
    // included.
    struct Cleanup
    {
        fs::path dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    std::vector<char> block(mib << 20);
    // A fixed seed makes the data the same on every run; the generator continues between files, so
    // each file differs.
    std::mt19937_64 random(42);
    std::vector<std::optional<fs::path>> files;
    for (int i = 0; i < fileCount; ++i) {
        for (size_t j = 0; j + 8 <= block.size(); j += 8) {
            const auto value = random();
            std::memcpy(block.data() + j, &value, 8);
        }
        const fs::path file = dir / ("r" + std::to_string(i) + ".pak");
        std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        files.emplace_back(file);
    }
    const double gb = static_cast<double>(fileCount) * static_cast<double>(block.size()) / 1e9;

    const std::string listFile = (dir / "files.list").string();
    {
        std::ofstream list(listFile);
        // Names end with NUL and are read with xargs -0, so paths with spaces pass through intact;
        // md5sum's output is discarded.
        for (const auto& file : files)
            list << file->string() << '\0';
    }
    const std::string md5sum = "xargs -0 md5sum < '" + listFile + "' > /dev/null";
    // Warm the page cache for both contenders.
    if (std::system(md5sum.c_str()) != 0) {
        std::fprintf(stderr, "md5sum failed\n");
        return 1;
    }

    // Wall times keep the best of three rounds; the CPU figures come from the last round only.
    double ours = 1e9, theirs = 1e9;
    double oursCpu = 0, theirsCpu = 0; // processor time of the last round, for the cost per byte
    for (int round = 0; round < 3; ++round) {
        const double selfBefore = CpuSeconds(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        {
            Md5Pipeline pipeline(files);
            for (size_t i = 0; i < files.size(); ++i) {
                // A digest of any length other than 32 hex characters ends the benchmark with
                // status 1.
                if (pipeline.Result(i).size() != 32)
                    return 1;
            }
        }
        ours = std::min(ours, Seconds(start));
        oursCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
        // RUSAGE_CHILDREN covers only children already waited for; std::system waits, so this
        // round's shell, xargs and md5sum are all counted.
        const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
        start = std::chrono::steady_clock::now();
        if (std::system(md5sum.c_str()) != 0)
            return 1;
        theirs = std::min(theirs, Seconds(start));
        theirsCpu = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    }
    // The digests agree with md5sum's.
    const std::string check = "md5sum '" + files.front()->string() + "' | cut -c1-32";
    // md5sum's digest of the first file, its first 32 characters, is compared with FileMd5Hex; if
    // popen itself fails the comparison is skipped.
    if (FILE* pipe = ::popen(check.c_str(), "r")) {
        char text[40] = {};
        const bool read = std::fgets(text, sizeof text, pipe) != nullptr;
        ::pclose(pipe);
        if (!read || FileMd5Hex(*files.front()) != std::string(text, 32)) {
            std::fprintf(stderr, "digest mismatch\n");
            return 1;
        }
    }

    std::printf("processor time: ours %.2f s, md5sum %.2f s\n", oursCpu, theirsCpu);
    std::printf("%d files, %.2f GB, best of 3, %u processors\n", fileCount, gb,
                std::thread::hardware_concurrency());
    std::printf("md5: ours %.2f s, md5sum %.2f s, ratio %.2f\n", ours, theirs, ours / theirs);
    // Passes only if the pipeline takes at most 60% of md5sum's best time; e.g. md5sum at 1.00 s
    // needs ours at 0.60 s or less.
    return ours <= 0.6 * theirs ? 0 : 1;
}

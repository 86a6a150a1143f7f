#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Digests a list of files on several threads ahead of a reader that takes the results in
// list order. Each file is read once; an entry without a path gets no work.
class Md5Pipeline
{
public:
    // threads 0: one per processor. A single file is digested on one thread.
    Md5Pipeline(std::vector<std::optional<std::filesystem::path>> files, unsigned int threads = 0);
    ~Md5Pipeline();
    Md5Pipeline(const Md5Pipeline&) = delete;
    Md5Pipeline& operator=(const Md5Pipeline&) = delete;

    // Waits for entry i; empty for an entry without a path.
    std::string Result(size_t index);

private:
    void Work();

    std::vector<std::optional<std::filesystem::path>> m_files;
    std::vector<std::string> m_results;
    std::vector<bool> m_done;
    size_t m_next = 0;
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::thread> m_threads;
};

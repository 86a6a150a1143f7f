#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedInstallDir.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/server/AutopatchService.h"

// A repository in a temporary directory and our server on a free loopback port, run in-process.
class ServerFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    void Publish(const std::filesystem::path& dir, const std::string& app = "kmzb");
    void StartServer(unsigned maxUsers = 8, unsigned chunkBytes = 64u << 20);
    // Options as StartServer fills them, for a test to adjust before StartWith.
    autopatcher::ServeOptions Options(unsigned maxUsers = 8, unsigned chunkBytes = 64u << 20) const;
    void StartWith(autopatcher::ServeOptions options);
    void StopServer();
    // An install directory below the fixture's root, optionally a copy of `from`.
    std::filesystem::path Install(const std::string& name, const std::filesystem::path& from = {});
    // The server's `key=value` lines of finished sessions so far.
    std::vector<std::string> SessionLines();
    // How many finished sessions ended as `end` ("idle", "stalled", ...).
    int SessionsEnded(const std::string& end);

    ScopedInstallDir m_temp{"apserver"}; // first: it goes last, after everything that uses it
    std::filesystem::path m_root, m_repo;
    autopatcher::Repository m_repository;
    std::thread m_server;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_ready;
    unsigned short m_port = 0;
    std::string m_serverError;
    std::vector<std::string> m_sessionLines;
};

/*
 * Runs the autopatch server from start to stop. It picks a Postgres-backed store when a connection
 * string is given and a file-backed store over the repository otherwise, then fits the connection
 * limit to the process's open-files limit. It builds the server, io_context, worker pool and
 * transport, listens, and hands the io_context and stop flag to the supervisor. The calling thread
 * and any extra I/O threads run the io_context until run returns; then the remaining connections
 * are closed and the worker pool joined.
 */
#include "autopatcher/server/AutopatchService.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <sys/resource.h>

#include "autopatcher/postgres/PgVersionStore.h"
#include "autopatcher/repository/FileVersionStore.h"
#include "autopatcher/repository/Repository.h"
#include "autopatcher/server/AutopatcherServer.h"
#include "autopatcher/server/ServerTransport.h"
#include "autopatcher/server/ServiceSupervisor.h"

namespace autopatcher {

namespace {

// Descriptors beyond the connections: listening socket, store files being read, logs.
constexpr std::size_t kSpareDescriptors = 64;

// Raises the open-files limit to what `connections` need; returns how many fit.
std::size_t RaiseDescriptorLimit(std::size_t connections, std::string& warning)
{
    rlimit limit{};
    // If the limit cannot be read, the requested connection count is kept unchanged.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return connections;
    const rlim_t wanted = static_cast<rlim_t>(connections + kSpareDescriptors);
    if (limit.rlim_cur < wanted) {
        // The soft limit can be raised no higher than the hard limit; setrlimit's result is not
        // checked, so the limit is read again to learn what took effect.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur >= wanted)
        return connections;
    // Example: 1000 connections want 1064 descriptors; a soft limit stuck at 1024 allows 960. A
    // limit of 64 or less still allows one connection.
    const std::size_t fit =
        limit.rlim_cur > kSpareDescriptors ? static_cast<std::size_t>(limit.rlim_cur) - kSpareDescriptors : 1;
    warning = "the open-files limit (" + std::to_string(limit.rlim_cur) + ") allows " + std::to_string(fit) +
              " connections, not " + std::to_string(connections);
    return fit;
}

} // namespace

platform::Status AutopatchService::Run(const ServeOptions& options, const std::atomic<bool>& stop)
{
    // Declared before the store, so it is destroyed after the FileVersionStore built from it.
    Repository repository;
    std::unique_ptr<VersionStore> store;
    // A non-empty connection string selects the database, and the repository path is then ignored.
    if (!options.postgres.empty()) {
        auto database = std::make_unique<PgVersionStore>(options.postgres);
        if (auto opened = database->Open(); !opened)
            return opened;
        store = std::move(database);
    } else {
        if (auto opened = repository.Open(options.repository, false); !opened)
            return opened;
        store = std::make_unique<FileVersionStore>(repository);
    }

    std::string warning;
    TransportLimits transportLimits = options.limits.transport;
    // The transport is given the number of connections that fit, not the number configured.
    transportLimits.maxConnections = RaiseDescriptorLimit(transportLimits.maxConnections, warning);
    if (!warning.empty() && options.logs.events)
        options.logs.events("warning: " + warning);

    // Declared first, destroyed last: connections the io_context still holds when it goes
    // release their bytes into the budget and their slots into the server.
    RequestBudget budget(options.limits.requestBudget);
    AutopatcherServer server(*store, options.limits.sessions, options.logs);
    asio::io_context io;
    // A worker count of zero still gets one thread.
    asio::thread_pool workers(std::max(1u, options.workerThreads));
    ServerTransport transport(io, workers, *store, server, budget, transportLimits);
    if (auto listening = transport.Listen(options.host, options.port); !listening) {
        workers.join();
        return listening;
    }
    if (options.onListening)
        options.onListening(transport.Port());

    ServiceSupervisor supervisor(io, options, stop, transport, server);
    // hardware_concurrency may report 0, hence the floor of one thread.
    const unsigned threads =
        options.ioThreads != 0 ? options.ioThreads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> running;
    // The count starts at 1 because the calling thread also runs io below; for example, 4 threads
    // means 3 spawned plus this one.
    for (unsigned i = 1; i < threads; ++i)
        running.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : running)
        t.join();
    // Runs only after every I/O thread has returned from run.
    transport.CloseRemaining();
    // Store calls still running finish; what they post back is never run.
    workers.join();
    return {};
}

} // namespace autopatcher

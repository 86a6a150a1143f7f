#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>

#include "Commands.h"
#include "autopatcher/AutopatchService.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int)
{
    g_stop.store(true);
}

bool ParsePort(const std::string& text, unsigned short& port)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v == 0 || v > 65535)
        return false;
    port = static_cast<unsigned short>(v);
    return true;
}

} // namespace

int RunServe(int argc, char** argv)
{
    autopatcher::ServeOptions options;
    std::string port;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repo" && i + 1 < argc)
            options.repository = argv[++i];
        else if (arg == "--postgres" && i + 1 < argc)
            options.postgres = argv[++i];
        else if (arg == "--port" && i + 1 < argc)
            port = argv[++i];
        else if (arg == "--host" && i + 1 < argc)
            options.host = argv[++i];
        else {
            std::fprintf(stderr, "autopatch serve: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (options.repository.empty() == options.postgres.empty() || port.empty()) {
        std::fputs("usage: autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n",
                   stderr);
        return 2;
    }
    if (!ParsePort(port, options.port)) {
        std::fprintf(stderr, "autopatch serve: bad port \"%s\"\n", port.c_str());
        return 2;
    }
    in_addr address{};
    if (inet_pton(AF_INET, options.host.c_str(), &address) != 1) {
        std::fprintf(stderr, "autopatch serve: not an IPv4 address: %s\n", options.host.c_str());
        return 2;
    }
    options.log = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    options.onListening = [&options](unsigned short p) {
        std::printf("serving %s on %s:%u\n",
                    options.postgres.empty() ? options.repository.c_str() : "the PostgreSQL database",
                    options.host.c_str(), p);
        std::fflush(stdout);
    };
    struct sigaction sa
    {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (const auto served = autopatcher::AutopatchService::Run(options, g_stop); !served) {
        std::fprintf(stderr, "autopatch serve: %s\n", served.Message().c_str());
        return 1;
    }
    return 0;
}

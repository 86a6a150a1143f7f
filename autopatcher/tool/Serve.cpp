#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>

#include "Commands.h"
#include "autopatcher/server/AutopatchService.h"

namespace {

constexpr const char* kUsage =
    "usage: autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
    "         [--max-connections N] [--max-sessions N] [--idle-timeout S] [--stall-timeout S]\n"
    "         [--request-budget MB] [--max-request MB] [--grace S] [--max-list N] [--stats S]\n";

bool ParseCount(const std::string& text, unsigned long long min, unsigned long long max,
                unsigned long long& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Seconds, fractions allowed ("0.5"), up to a day.
bool ParseSeconds(const std::string& text, bool zeroAllowed, std::chrono::milliseconds& out)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400 || (!zeroAllowed && v <= 0))
        return false;
    out = std::chrono::milliseconds(static_cast<long long>(std::llround(v * 1000)));
    return true;
}

void PrintLine(std::FILE* stream, const std::string& line)
{
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

} // namespace

int RunServe(int argc, char** argv)
{
    autopatcher::ServeOptions options;
    std::string port;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "autopatch serve: unexpected argument \"%s\"\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "autopatch serve: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const std::string value = argv[++i];
        unsigned long long n = 0;
        std::chrono::milliseconds time{0};
        bool ok = true;
        if (arg == "--repo") {
            options.repository = value;
        } else if (arg == "--postgres") {
            options.postgres = value;
        } else if (arg == "--port") {
            port = value;
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--max-connections") {
            ok = ParseCount(value, 1, 1000000, n);
            options.limits.transport.maxConnections = n;
        } else if (arg == "--max-sessions") {
            ok = ParseCount(value, 0, 100000, n);
            options.limits.sessions.maxUsers = static_cast<unsigned>(n);
        } else if (arg == "--request-budget") {
            ok = ParseCount(value, 1, 1u << 20, n);
            options.limits.requestBudget = n << 20;
        } else if (arg == "--max-request") {
            ok = ParseCount(value, 1, 4095, n);
            options.limits.transport.connection.maxRequestBytes = static_cast<std::uint32_t>(n << 20);
        } else if (arg == "--max-list") {
            ok = ParseCount(value, 1, autopatcher::kMaxListEntries, n);
            options.limits.sessions.maxListEntries = n;
        } else if (arg == "--idle-timeout") {
            ok = ParseSeconds(value, false, time);
            options.limits.transport.connection.idleTimeout = time;
        } else if (arg == "--stall-timeout") {
            ok = ParseSeconds(value, false, time);
            options.limits.transport.connection.stallTimeout = time;
        } else if (arg == "--grace") {
            ok = ParseSeconds(value, true, time);
            options.limits.grace = time;
        } else if (arg == "--stats") {
            ok = ParseCount(value, 1, 86400, n);
            options.statsInterval = std::chrono::seconds(n);
        } else {
            std::fprintf(stderr, "autopatch serve: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "autopatch serve: bad value \"%s\" for %s\n", value.c_str(), arg.c_str());
            return 2;
        }
    }
    if (options.repository.empty() == options.postgres.empty() || port.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    unsigned long long portNumber = 0;
    if (!ParseCount(port, 1, 65535, portNumber)) {
        std::fprintf(stderr, "autopatch serve: bad port \"%s\"\n", port.c_str());
        return 2;
    }
    options.port = static_cast<unsigned short>(portNumber);
    in_addr address{};
    if (inet_pton(AF_INET, options.host.c_str(), &address) != 1) {
        std::fprintf(stderr, "autopatch serve: not an IPv4 address: %s\n", options.host.c_str());
        return 2;
    }
    options.logs.events = [](const std::string& line) { PrintLine(stdout, line); };
    options.logs.sessions = [](const std::string& line) { PrintLine(stderr, line); };
    options.logs.stats = [](const std::string& line) { PrintLine(stderr, line); };
    options.onListening = [&options](unsigned short p) {
        const std::string source = options.postgres.empty() ? options.repository : "the PostgreSQL database";
        PrintLine(stdout, "serving " + source + " on " + options.host + ":" + std::to_string(p));
    };
    options.handleSignals = true;
    std::signal(SIGPIPE, SIG_IGN);

    if (const auto served = autopatcher::AutopatchService::Run(options, std::atomic<bool>{false}); !served) {
        std::fprintf(stderr, "autopatch serve: %s\n", served.Message().c_str());
        return 1;
    }
    return 0;
}

/*
 * Turns the words after the program name into one of five option structs, chosen by the first word
 * through a table in Parse. Publish, init and migrate share ReadWords, which fills string fields
 * from `--flag value` pairs. Serve and fetch look their flags up in ValueFlag tables, whose
 * setters convert and range-check values through Count and Seconds. Each parser returns either the
 * filled options or an error whose message is the full text to print, with the usage included
 * where it helps.
 */
#include "autopatcher/tool/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <arpa/inet.h>

namespace autopatcher {

namespace {

using Args = CommandLine::Args;

constexpr const char* kProgramUsage =
    "usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n"
    "       autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
    "       autopatch init --postgres CONNINFO\n"
    "       autopatch migrate --from REPO --postgres CONNINFO\n"
    "       autopatch fetch ...\n";
constexpr const char* kPublishUsage =
    "usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n";
constexpr const char* kInitUsage = "usage: autopatch init --postgres CONNINFO\n";
constexpr const char* kMigrateUsage = "usage: autopatch migrate --from REPO --postgres CONNINFO\n";
constexpr const char* kServeUsage =
    "usage: autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
    "         [--max-connections N] [--max-sessions N] [--idle-timeout S] [--stall-timeout S]\n"
    "         [--request-budget MB] [--max-request MB] [--grace S] [--max-list N] [--stats S]\n";
constexpr const char* kFetchUsage =
    "usage: autopatch fetch --app NAME --host HOST --port PORT [--verify] DIR\n";

// Wraps text as a failed result. The text reaches standard error unchanged, so callers end it with
// a newline themselves.
platform::Error Refuse(std::string text)
{
    return platform::Fail(std::move(text));
}

// Stores a value read from the command line in its field; the ranges checked fit the field's type.
template <class Field, class Value> bool Assign(const std::optional<Value>& value, Field& field)
{
    // An absent value means the text failed its check, so the field is left untouched and the flag
    // is refused.
    if (!value)
        return false;
    field = static_cast<Field>(*value);
    return true;
}

bool Take(const std::string& value, std::string& field)
{
    // Any text, even an empty one, is taken as given; this setter never refuses.
    field = value;
    return true;
}

std::optional<unsigned long long> Megabytes(std::optional<unsigned long long> count)
{
    if (!count)
        return std::nullopt;
    // Converts megabytes to bytes by shifting 20 places. For example, 4095 gives 4,293,918,720,
    // just under 2^32, and the largest budget, 2^20, gives 2^40 bytes.
    return *count << 20;
}

// A flag that takes a value: how the value lands in the options, false when it is no good.
template <class Options> struct ValueFlag
{
    const char* name;
    // Converts and stores the value; returning false makes the parser refuse the flag.
    bool (*set)(const std::string& value, Options& options);
    const char* refusal = nullptr; // fetch's reason for a bad value
};

template <class Options, std::size_t N>
const ValueFlag<Options>* FindFlag(const ValueFlag<Options> (&flags)[N], const std::string& name)
{
    // A linear search by exact name; nullptr means the flag is not in the table.
    const auto found = std::find_if(std::begin(flags), std::end(flags),
                                    [&name](const ValueFlag<Options>& flag) { return name == flag.name; });
    return found == std::end(flags) ? nullptr : found;
}

// The port is read apart, once the source is known to be given: that is the usage's first word.
const ValueFlag<ServeOptions> kServeFlags[] = {
    {"--repo", [](const std::string& v, ServeOptions& o) { return Take(v, o.repository); }},
    {"--postgres", [](const std::string& v, ServeOptions& o) { return Take(v, o.postgres); }},
    {"--host", [](const std::string& v, ServeOptions& o) { return Take(v, o.host); }},
    {"--max-connections",
     [](const std::string& v, ServeOptions& o) {
         // Accepts 1 to 1,000,000, so "0" or "1000001" comes back empty and the flag is refused.
         return Assign(CommandLine::Count(v, 1, 1000000), o.limits.transport.maxConnections);
     }},
    {"--max-sessions",
     [](const std::string& v, ServeOptions& o) {
         // Zero is accepted here, unlike the other counts.
         return Assign(CommandLine::Count(v, 0, 100000), o.limits.sessions.maxUsers);
     }},
    {"--request-budget",
     [](const std::string& v, ServeOptions& o) {
         // Accepts 1 MB up to 2^20 MB.
         return Assign(Megabytes(CommandLine::Count(v, 1, 1u << 20)), o.limits.requestBudget);
     }},
    {"--max-request",
     [](const std::string& v, ServeOptions& o) {
         return Assign(Megabytes(CommandLine::Count(v, 1, 4095)),
                       o.limits.transport.connection.maxRequestBytes);
     }},
    {"--max-list",
     [](const std::string& v, ServeOptions& o) {
         // Bounded above by kMaxListEntries, the same cap the wire decoder applies to incoming
         // lists.
         return Assign(CommandLine::Count(v, 1, kMaxListEntries), o.limits.sessions.maxListEntries);
     }},
    {"--idle-timeout",
     [](const std::string& v, ServeOptions& o) {
         return Assign(CommandLine::Seconds(v, false), o.limits.transport.connection.idleTimeout);
     }},
    {"--stall-timeout",
     [](const std::string& v, ServeOptions& o) {
         return Assign(CommandLine::Seconds(v, false), o.limits.transport.connection.stallTimeout);
     }},
    {"--grace", [](const std::string& v,
                   ServeOptions& o) { return Assign(CommandLine::Seconds(v, true), o.limits.grace); }},
    {"--stats", [](const std::string& v,
                   ServeOptions& o) { return Assign(CommandLine::Count(v, 1, 86400), o.statsInterval); }},
};

// Entries without a refusal use Take, which never fails, so ParseFetch never hands a null reason
// to its refuse lambda.
const ValueFlag<FetchSession::Options> kFetchFlags[] = {
    {"--app", [](const std::string& v, FetchSession::Options& o) { return Take(v, o.application); }},
    {"--host", [](const std::string& v, FetchSession::Options& o) { return Take(v, o.host); }},
    {"--port",
     [](const std::string& v, FetchSession::Options& o) {
         return Assign(CommandLine::Count(v, 1, 65535), o.port);
     },
     "--port takes a number from 1 to 65535"},
    {"--restart-program",
     [](const std::string& v, FetchSession::Options& o) { return Take(v, o.restartProgram); }},
    {"--connect-timeout",
     [](const std::string& v, FetchSession::Options& o) {
         return Assign(CommandLine::Seconds(v, false), o.timeouts.connect);
     },
     "--connect-timeout takes a positive number of seconds"},
    {"--stall-timeout",
     [](const std::string& v, FetchSession::Options& o) {
         return Assign(CommandLine::Seconds(v, false), o.timeouts.stall);
     },
     "--stall-timeout takes a positive number of seconds"},
};

// Publish, init and migrate: `--flag value` pairs, and where `positional` is given one word that
// starts with no '-'. Anything else is refused by its name.
std::optional<std::string> ReadWords(const Args& args, const char* command,
                                     std::initializer_list<std::pair<const char*, std::string*>> flags,
                                     std::string* positional = nullptr)
{
    // A flag given as the last word, with no value after it, is not taken as a flag. It starts
    // with '-', so it falls through and is refused as unexpected. A repeated flag keeps its last
    // value. A second positional word is refused because the first one already filled the field.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto flag =
            std::find_if(flags.begin(), flags.end(), [&arg](const auto& f) { return arg == f.first; });
        if (flag != flags.end() && i + 1 < args.size()) {
            *flag->second = args[++i];
        } else if (positional && positional->empty() && !arg.empty() && arg[0] != '-') {
            *positional = arg;
        } else {
            return std::string("autopatch ") + command + ": unexpected argument \"" + arg + "\"\n";
        }
    }
    // No message means every word was used; the caller then checks which fields are still empty.
    return std::nullopt;
}

} // namespace

std::optional<unsigned long long> CommandLine::Count(const std::string& text, unsigned long long min,
                                                     unsigned long long max)
{
    // Only digits pass. This refuses "-1", "+5" and " 7", which strtoull would otherwise accept,
    // with "-1" wrapping to a huge value.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // errno catches ERANGE from a number above the type's maximum. Because the base is fixed at
    // 10, "070" reads as 70.
    if (errno != 0 || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> CommandLine::Seconds(const std::string& text, bool zeroAllowed)
{
    // A sign, a blank or a word ("inf") is refused before strtod, which would take them.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Trailing text such as "5s" leaves `end` short of the terminator and is refused. Exponents
    // pass, so "1e3" is 1000 seconds.
    if (*end != '\0' || !std::isfinite(seconds) || seconds > 86400)
        return std::nullopt;
    // Rounds to the nearest millisecond. "0.0004" gives 0 and is refused unless zero is allowed,
    // while "0.0005" gives 1 ms.
    const std::chrono::milliseconds value(std::llround(seconds * 1000));
    if (value.count() == 0 && !zeroAllowed)
        return std::nullopt;
    return value;
}

platform::Result<CommandLine::Command> CommandLine::Parse(const Args& args)
{
    using Parser = platform::Result<Command> (*)(const Args&);
    // The first word picks the parser, which then sees only the words after it.
    const std::pair<const char*, Parser> commands[] = {
        {"publish", &ParsePublish}, {"serve", &ParseServe},     {"fetch", &ParseFetch},
        {"init", &ParseInit},       {"migrate", &ParseMigrate},
    };
    // With no subcommand at all, the message is the whole program usage.
    if (args.empty())
        return Refuse(kProgramUsage);
    for (const auto& [name, parse] : commands) {
        if (args[0] == name)
            return parse(Args(args.begin() + 1, args.end()));
    }
    return Refuse("autopatch: unknown command \"" + args[0] + "\"\n" + kProgramUsage);
}

platform::Result<CommandLine::Command> CommandLine::ParsePublish(const Args& args)
{
    Publish publish;
    if (auto wrong = ReadWords(args, "publish",
                               {{"--repo", &publish.repository},
                                {"--app", &publish.application},
                                {"--postgres", &publish.postgres}},
                               &publish.directory))
        return Refuse(std::move(*wrong));
    // The comparison is true when both sources or neither are given, so exactly one of --repo and
    // --postgres must be set. The application and directory are required as well.
    if (publish.repository.empty() == publish.postgres.empty() || publish.application.empty() ||
        publish.directory.empty())
        return Refuse(kPublishUsage);
    return Command(std::move(publish));
}

platform::Result<CommandLine::Command> CommandLine::ParseInit(const Args& args)
{
    Init init;
    if (auto wrong = ReadWords(args, "init", {{"--postgres", &init.postgres}}))
        return Refuse(std::move(*wrong));
    if (init.postgres.empty())
        return Refuse(kInitUsage);
    return Command(std::move(init));
}

platform::Result<CommandLine::Command> CommandLine::ParseMigrate(const Args& args)
{
    Migrate migrate;
    if (auto wrong =
            ReadWords(args, "migrate", {{"--from", &migrate.from}, {"--postgres", &migrate.postgres}}))
        return Refuse(std::move(*wrong));
    if (migrate.from.empty() || migrate.postgres.empty())
        return Refuse(kMigrateUsage);
    return Command(std::move(migrate));
}

platform::Result<CommandLine::Command> CommandLine::ParseServe(const Args& args)
{
    ServeOptions options;
    std::string port;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Serve takes no positional word; every argument must be a `--flag value` pair.
        if (arg.rfind("--", 0) != 0)
            return Refuse("autopatch serve: unexpected argument \"" + arg + "\"\n" + kServeUsage);
        if (i + 1 >= args.size())
            return Refuse("autopatch serve: " + arg + " needs a value\n" + kServeUsage);
        const std::string& value = args[++i];
        if (arg == "--port") {
            port = value;
            continue;
        }
        const ValueFlag<ServeOptions>* flag = FindFlag(kServeFlags, arg);
        if (!flag)
            return Refuse("autopatch serve: unknown option \"" + arg + "\"\n" + kServeUsage);
        // The bad-value message carries no usage, since the flag itself was recognized.
        if (!flag->set(value, options))
            return Refuse("autopatch serve: bad value \"" + value + "\" for " + arg + "\n");
    }
    if (options.repository.empty() == options.postgres.empty() || port.empty())
        return Refuse(kServeUsage);
    if (!Assign(Count(port, 1, 65535), options.port))
        return Refuse("autopatch serve: bad port \"" + port + "\"\n");
    in_addr address{};
    // inet_pton with AF_INET accepts only dotted-decimal form such as 127.0.0.1. A name like
    // localhost, or an empty host, is refused.
    if (inet_pton(AF_INET, options.host.c_str(), &address) != 1)
        return Refuse("autopatch serve: not an IPv4 address: " + options.host + "\n");
    return Command(std::move(options));
}

platform::Result<CommandLine::Command> CommandLine::ParseFetch(const Args& args)
{
    // Every fetch refusal adds the fetch usage after its reason.
    const auto refuse = [](const std::string& why) {
        return Refuse("autopatch fetch: " + why + "\n" + kFetchUsage);
    };
    FetchSession::Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const ValueFlag<FetchSession::Options>* flag = FindFlag(kFetchFlags, arg);
        // A flag with no following word drops through to the "--" branch and is reported as
        // incomplete.
        if (flag && i + 1 < args.size()) {
            if (!flag->set(args[++i], options))
                return refuse(flag->refusal);
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg.rfind("--", 0) == 0) {
            return refuse("unknown or incomplete option " + arg);
        } else if (options.directory.empty()) {
            options.directory = arg;
        } else {
            return refuse("more than one directory given");
        }
    }
    // A port of 0 counts as missing, since --port itself can only set 1 to 65535.
    if (options.application.empty() || options.host.empty() || options.port == 0 || options.directory.empty())
        return refuse("--app, --host, --port and a directory are required");
    return Command(std::move(options));
}

} // namespace autopatcher

/*
 * Exercises the autopatch command-line parser. CommandLine::Parse turns an argument list (without
 * the program name) into a variant holding one subcommand's options, or into a refusal whose
 * message is the exact text the program would print on standard error. Read and Refusal wrap Parse
 * so that each table row either checks parsed fields or compares the refusal text. Joined builds
 * each row's arguments by appending its flags to a shared base. Count and Seconds, the number
 * readers behind the flags, are tested alone first with their range and zero rules.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/tool/CommandLine.h"

namespace {

using autopatcher::CommandLine;
using autopatcher::FetchSession;
using autopatcher::ServeOptions;
using Args = CommandLine::Args;
using namespace std::chrono_literals;

// The serve usage is compared byte for byte, so a change to the parser's usage text must be
// mirrored here. Some refusals print these three lines alone, and others print them after a line
// naming the fault.
const std::string kServeUsage =
    "usage: autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
    "         [--max-connections N] [--max-sessions N] [--idle-timeout S] [--stall-timeout S]\n"
    "         [--request-budget MB] [--max-request MB] [--grace S] [--max-list N] [--stats S]\n";
// Every fetch refusal ends with this line, printed after a one-line reason.
const std::string kFetchUsage = "usage: autopatch fetch --app NAME --host HOST --port PORT [--verify] DIR\n";
// Publish prints only this usage, with no reason line, when a required part is missing or both
// sources are given.
const std::string kPublishUsage =
    "usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n";
// Printed when no subcommand is given or the first word names none; fetch shows only a placeholder
// for its flags here.
const std::string kProgramUsage =
    "usage: autopatch publish --repo REPO | --postgres CONNINFO --app NAME DIR\n"
    "       autopatch serve --repo REPO | --postgres CONNINFO --port PORT [--host ADDR]\n"
    "       autopatch init --postgres CONNINFO\n"
    "       autopatch migrate --from REPO --postgres CONNINFO\n"
    "       autopatch fetch ...\n";

// Takes the first list by value so it can append to that copy and return it, leaving both
// arguments unchanged. For example, Joined({"serve"}, {"--port", "1"}) yields {"serve", "--port",
// "1"}.
Args Joined(Args first, const Args& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The subcommand's options, or a failure naming what was refused.
template <class Options> std::optional<Options> Read(const Args& args)
{
    const auto parsed = CommandLine::Parse(args);
    if (!parsed) {
        // ADD_FAILURE records a non-fatal failure, so the calling loop goes on to its next row;
        // the caller gets nullopt and skips its checks.
        ADD_FAILURE() << "refused: " << parsed.Message();
        return std::nullopt;
    }
    // A successful parse is not enough: a command line read as another subcommand holds a
    // different alternative, and std::get would throw on it, so the alternative is checked first.
    if (!std::holds_alternative<Options>(parsed.Value())) {
        ADD_FAILURE() << "read as another subcommand";
        return std::nullopt;
    }
    return std::get<Options>(parsed.Value());
}

// What the program would print on standard error; empty when the command line was taken.
std::string Refusal(const Args& args)
{
    const auto parsed = CommandLine::Parse(args);
    // A successful parse yields an empty string, which equals none of the expected refusals, so a
    // row that should be refused but is accepted fails its comparison.
    return parsed ? std::string() : parsed.Message();
}

// Count accepts only plain decimal digits, with leading zeros allowed ("007" is 7), and no sign,
// space, suffix or hex prefix. The value must lie within min..max inclusive, so "0" fails when min
// is 1. The last two rows sit at the top of unsigned long long: 18446744073709551615 equals ~0ull
// and is taken, while one more must be refused rather than wrap around.
TEST(CommandLineCount, DigitsWithinTheRangeOnly)
{
    const struct
    {
        const char* text;
        unsigned long long min, max;
        // nullopt marks a text that Count must refuse.
        std::optional<unsigned long long> value;
    } rows[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"007", 0, 10, 7},
        {"0", 1, 10, std::nullopt},
        {"11", 0, 10, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"1x", 0, 10, std::nullopt},
        {"0x1", 0, 10, std::nullopt},
        {"18446744073709551615", 0, ~0ull, ~0ull},
        {"18446744073709551616", 0, ~0ull, std::nullopt}, // one past what fits
    };
    // There is no SCOPED_TRACE here, so the streamed text names the failing row.
    for (const auto& row : rows)
        EXPECT_EQ(CommandLine::Count(row.text, row.min, row.max), row.value) << '"' << row.text << '"';
}

// Seconds reads a decimal number of seconds, with a fraction or an exponent ("1e2" is 100 s), into
// milliseconds rounded to the nearest one, so "0.0015" gives 2 ms. The result may reach a day,
// 86400 s, but "86400.5" is refused. A value that rounds to nothing, like "0.0004", is taken only
// when zeroAllowed is set. Signs, spaces, units, inf, nan and empty text are refused.
TEST(CommandLineSeconds, FractionsUpToADayAndZeroOnlyWhereAllowed)
{
    const struct
    {
        const char* text;
        bool zeroAllowed;
        std::optional<std::chrono::milliseconds> value;
    } rows[] = {
        {"30", false, 30s},
        {"0.5", false, 500ms},
        {".25", false, 250ms},
        {"1e2", false, 100s},
        {"0.0015", false, 2ms}, // to the nearest millisecond
        {"86400", false, 86400s},
        {"0", true, 0ms},
        {"0.0004", true, 0ms},
        {"0", false, std::nullopt},
        {"0.0004", false, std::nullopt}, // comes to no time at all
        {"86400.5", false, std::nullopt},
        {"-1", true, std::nullopt},
        {"+1", false, std::nullopt},
        {" 1", false, std::nullopt},
        {"1s", false, std::nullopt},
        {"inf", false, std::nullopt},
        {"nan", true, std::nullopt},
        {"", true, std::nullopt},
    };
    // zeroAllowed is printed too, because the same text appears under both settings.
    for (const auto& row : rows)
        EXPECT_EQ(CommandLine::Seconds(row.text, row.zeroAllowed), row.value)
            << '"' << row.text << "\" zero allowed: " << row.zeroAllowed;
}

// The first argument picks the subcommand. An empty list prints only the program usage, while an
// unknown word is named before the usage, including a flag standing in first place.
TEST(CommandLineProgram, NamesTheSubcommandOrShowsTheUsage)
{
    EXPECT_EQ(Refusal({}), kProgramUsage);
    EXPECT_EQ(Refusal({"frob"}), "autopatch: unknown command \"frob\"\n" + kProgramUsage);
    EXPECT_EQ(Refusal({"--repo", "r"}), "autopatch: unknown command \"--repo\"\n" + kProgramUsage);
}

// The smallest accepted serve command line, with a repository source and a port; the rows add
// their flags after it.
const Args kServeBase = {"serve", "--repo", "r", "--port", "4000"};

// Each flag lands in its own field; what no flag names keeps its default.
TEST(CommandLineServe, EachFlagSetsItsLimit)
{
    // Each row's expect callback checks only the fields its flags touch. The first row adds no
    // flags and compares the limits with a default-constructed ServeOptions, so changing a default
    // does not break it.
    const struct
    {
        const char* name;
        Args args;
        std::function<void(const ServeOptions&)> expect;
    } rows[] = {
        {"the least",
         {},
         [](const ServeOptions& o) {
             const ServeOptions defaults;
             EXPECT_EQ(o.repository, "r");
             EXPECT_EQ(o.postgres, "");
             EXPECT_EQ(o.port, 4000);
             // Without --host, the listener address is the loopback 127.0.0.1.
             EXPECT_EQ(o.host, "127.0.0.1");
             EXPECT_EQ(o.limits.transport.maxConnections, defaults.limits.transport.maxConnections);
             EXPECT_EQ(o.limits.transport.connection.idleTimeout,
                       defaults.limits.transport.connection.idleTimeout);
             EXPECT_EQ(o.limits.sessions.maxUsers, defaults.limits.sessions.maxUsers);
             EXPECT_EQ(o.limits.requestBudget, defaults.limits.requestBudget);
             EXPECT_EQ(o.limits.grace, defaults.limits.grace);
             // The stats interval stays at zero unless --stats is given.
             EXPECT_EQ(o.statsInterval, 0s);
         }},
        {"host", {"--host", "10.1.2.3"}, [](const ServeOptions& o) { EXPECT_EQ(o.host, "10.1.2.3"); }},
        {"connections",
         {"--max-connections", "1000000"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.transport.maxConnections, 1000000u); }},
        {"sessions, none meaning no limit",
         {"--max-sessions", "0"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.sessions.maxUsers, 0u); }},
        {"request budget in MB",
         {"--request-budget", "3"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.requestBudget, 3u << 20); }},
        {"largest request in MB",
         {"--max-request", "4095"},
         [](const ServeOptions& o) {
             // --request-budget and --max-request take megabytes and store bytes by shifting left
             // 20, so 3 becomes 3145728. 4095, the largest accepted (4096 is refused below),
             // becomes 4293918720, which still fits in 32 bits.
             EXPECT_EQ(o.limits.transport.connection.maxRequestBytes, 4095u << 20);
         }},
        {"list entries",
         {"--max-list", "10000"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.sessions.maxListEntries, 10000u); }},
        {"idle time-out",
         {"--idle-timeout", "1.5"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.transport.connection.idleTimeout, 1500ms); }},
        {"stall time-out",
         {"--stall-timeout", "2"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.transport.connection.stallTimeout, 2s); }},
        {"no grace", {"--grace", "0"}, [](const ServeOptions& o) { EXPECT_EQ(o.limits.grace, 0ms); }},
        {"stats", {"--stats", "86400"}, [](const ServeOptions& o) { EXPECT_EQ(o.statsInterval, 86400s); }},
        {"the last of a flag given twice",
         {"--max-sessions", "3", "--max-sessions", "5"},
         [](const ServeOptions& o) { EXPECT_EQ(o.limits.sessions.maxUsers, 5u); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Read reports its own failure, so a refused row skips its callback rather than checking
        // an empty result.
        if (const auto options = Read<ServeOptions>(Joined(kServeBase, row.args)))
            row.expect(*options);
    }
    // --postgres takes the place of --repo as the source, and the unused source stays an empty
    // string.
    const auto database = Read<ServeOptions>({"serve", "--postgres", "dbname=patches", "--port", "1"});
    ASSERT_TRUE(database);
    EXPECT_EQ(database->postgres, "dbname=patches");
    EXPECT_EQ(database->repository, "");
    EXPECT_EQ(database->port, 1);
}

TEST(CommandLineServe, ABadValueIsNamedWithItsFlag)
{
    const struct
    {
        const char* flag;
        const char* value;
    } rows[] = {
        {"--max-connections", "0"},
        {"--max-connections", "1000001"},
        {"--max-connections", "many"},
        {"--max-sessions", "100001"},
        {"--max-sessions", "-1"},
        {"--request-budget", "0"},
        {"--request-budget", "1048577"},
        {"--max-request", "0"},
        {"--max-request", "4096"},
        {"--max-list", "0"},
        {"--max-list", "1000001"},
        {"--idle-timeout", "0"},
        {"--idle-timeout", "-1"},
        {"--idle-timeout", "86401"},
        {"--stall-timeout", "0"},
        {"--stall-timeout", "soon"},
        {"--grace", "-1"},
        {"--grace", "86401"},
        {"--stats", "0"},
        {"--stats", "0.5"},
        {"--stats", "86401"},
    };
    // kServeBase supplies a valid source and port, so the only fault in each line is the flag
    // under test.
    for (const auto& row : rows)
        EXPECT_EQ(Refusal(Joined(kServeBase, {row.flag, row.value})),
                  std::string("autopatch serve: bad value \"") + row.value + "\" for " + row.flag + "\n");
}

// Structural faults lead to the usage. A missing or doubled source, a missing port or an empty
// repository print the usage alone. An unknown option, a flag without its value or a stray word
// add a line naming it first. A bad port or host gives a single line with no usage, and --host
// must be a dotted IPv4 address, so names, three-part addresses and IPv6 are refused.
TEST(CommandLineServe, RefusesWhatItCannotUse)
{
    // The "unknown option without a value" row shows that a trailing flag is reported as lacking
    // its value before it is checked against the known flags. The "single dash" row shows that
    // only a double dash starts an option.
    const struct
    {
        const char* name;
        Args args;
        std::string says;
    } rows[] = {
        {"no source", {"--port", "4000"}, kServeUsage},
        {"both sources", {"--repo", "r", "--postgres", "dbname=p", "--port", "4000"}, kServeUsage},
        {"no port", {"--repo", "r"}, kServeUsage},
        {"empty repository", {"--repo", "", "--port", "4000"}, kServeUsage},
        {"port zero", {"--repo", "r", "--port", "0"}, "autopatch serve: bad port \"0\"\n"},
        {"port out of range", {"--repo", "r", "--port", "65536"}, "autopatch serve: bad port \"65536\"\n"},
        {"port not a number", {"--repo", "r", "--port", "http"}, "autopatch serve: bad port \"http\"\n"},
        {"host name",
         {"--repo", "r", "--port", "1", "--host", "localhost"},
         "autopatch serve: not an IPv4 address: localhost\n"},
        {"short address",
         {"--repo", "r", "--port", "1", "--host", "10.1.2"},
         "autopatch serve: not an IPv4 address: 10.1.2\n"},
        {"IPv6 address",
         {"--repo", "r", "--port", "1", "--host", "::1"},
         "autopatch serve: not an IPv4 address: ::1\n"},
        {"unknown option",
         {"--repo", "r", "--port", "4000", "--fast", "1"},
         "autopatch serve: unknown option \"--fast\"\n" + kServeUsage},
        {"option without its value",
         {"--repo", "r", "--port", "4000", "--stats"},
         "autopatch serve: --stats needs a value\n" + kServeUsage},
        {"unknown option without a value",
         {"--repo", "r", "--fast"},
         "autopatch serve: --fast needs a value\n" + kServeUsage},
        {"stray word",
         {"--repo", "r", "--port", "4000", "now"},
         "autopatch serve: unexpected argument \"now\"\n" + kServeUsage},
        {"single dash", {"-repo", "r"}, "autopatch serve: unexpected argument \"-repo\"\n" + kServeUsage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from "serve" alone, not kServeBase, so it controls every source and port
        // flag itself.
        EXPECT_EQ(Refusal(Joined({"serve"}, row.args)), row.says);
    }
}

// Fetch takes its flags in any order, with one directory, which may come first. --verify takes no
// value. The time-outs are read as seconds into milliseconds, so "2.5" becomes 2500 ms and "0.25"
// becomes 250 ms.
TEST(CommandLineFetch, TakesItsFlagsAndOneDirectory)
{
    const auto options = Read<FetchSession::Options>(
        {"fetch", "--app", "kmzb", "--host", "patch.example", "--port", "65535", "--verify",
         "--connect-timeout", "2.5", "--stall-timeout", "0.25", "--restart-program", "Swap", "dir"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->application, "kmzb");
    EXPECT_EQ(options->host, "patch.example");
    EXPECT_EQ(options->port, 65535);
    EXPECT_EQ(options->directory, "dir");
    EXPECT_TRUE(options->verify);
    EXPECT_EQ(options->timeouts.connect, 2500ms);
    EXPECT_EQ(options->timeouts.stall, 250ms);
    EXPECT_EQ(options->restartProgram, "Swap");

    // The smallest accepted fetch puts its directory first. The optional fields it leaves unset
    // are compared with a default-constructed FetchSession::Options.
    const auto least =
        Read<FetchSession::Options>({"fetch", "-dir", "--app", "a", "--host", "h", "--port", "1"});
    ASSERT_TRUE(least);
    const FetchSession::Options defaults;
    EXPECT_EQ(least->directory, "-dir") << "a single dash starts a directory, not an option";
    EXPECT_FALSE(least->verify);
    EXPECT_EQ(least->timeouts.connect, defaults.timeouts.connect);
    EXPECT_EQ(least->timeouts.stall, defaults.timeouts.stall);
    EXPECT_EQ(least->restartProgram, defaults.restartProgram);
}

// Unlike serve, fetch puts every reason on one line after "autopatch fetch: " and always follows
// it with the usage. A bad --port is reported as soon as it is read, before the other required
// flags are looked for; the "port too high" row has nothing else. Missing required parts are
// reported together in one reason. A flag left at the end without its value reads as unknown or
// incomplete.
TEST(CommandLineFetch, RefusesWithTheReasonAndTheUsage)
{
    // Every required flag except the directory, so a row can add just the part it tests.
    const Args base = {"--app", "kmzb", "--host", "h", "--port", "7000"};
    const struct
    {
        const char* name;
        Args args;
        const char* why;
    } rows[] = {
        {"port zero",
         {"--app", "a", "--host", "h", "--port", "0", "d"},
         "--port takes a number from 1 to 65535"},
        {"port too high", {"--port", "65536"}, "--port takes a number from 1 to 65535"},
        {"port not a number", {"--port", "http"}, "--port takes a number from 1 to 65535"},
        {"connect time-out zero", Joined(base, {"--connect-timeout", "0", "d"}),
         "--connect-timeout takes a positive number of seconds"},
        {"connect time-out negative", Joined(base, {"--connect-timeout", "-2"}),
         "--connect-timeout takes a positive number of seconds"},
        {"stall time-out endless", Joined(base, {"--stall-timeout", "inf"}),
         "--stall-timeout takes a positive number of seconds"},
        {"unknown option", Joined(base, {"--fast", "d"}), "unknown or incomplete option --fast"},
        {"option without its value", Joined(base, {"d", "--host"}), "unknown or incomplete option --host"},
        {"two directories", Joined(base, {"d", "e"}), "more than one directory given"},
        {"no directory", base, "--app, --host, --port and a directory are required"},
        {"no application",
         {"--host", "h", "--port", "1", "d"},
         "--app, --host, --port and a directory are required"},
        {"no host", {"--app", "a", "--port", "1", "d"}, "--app, --host, --port and a directory are required"},
        {"no port", {"--app", "a", "--host", "h", "d"}, "--app, --host, --port and a directory are required"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected text is rebuilt from the reason, so each row gives only what differs.
        EXPECT_EQ(Refusal(Joined({"fetch"}, row.args)),
                  std::string("autopatch fetch: ") + row.why + "\n" + kFetchUsage);
    }
}

// Publish needs exactly one source and an application, and takes one directory in any position.
// Unlike serve and fetch, an unknown flag, a flag left without its value or a second directory are
// all reported only as an unexpected argument, with no usage after it.
TEST(CommandLinePublish, ARepositoryOrADatabaseAnApplicationAndADirectory)
{
    const auto toFiles = Read<CommandLine::Publish>({"publish", "tree", "--repo", "r", "--app", "kmzb"});
    ASSERT_TRUE(toFiles);
    EXPECT_EQ(toFiles->repository, "r");
    EXPECT_EQ(toFiles->postgres, "");
    EXPECT_EQ(toFiles->application, "kmzb");
    EXPECT_EQ(toFiles->directory, "tree");
    const auto toDatabase =
        Read<CommandLine::Publish>({"publish", "--postgres", "dbname=p", "--app", "a", "t"});
    ASSERT_TRUE(toDatabase);
    EXPECT_EQ(toDatabase->postgres, "dbname=p");
    EXPECT_EQ(toDatabase->repository, "");

    const struct
    {
        const char* name;
        Args args;
        std::string says;
    } rows[] = {
        {"no source", {"--app", "a", "t"}, kPublishUsage},
        {"both sources", {"--repo", "r", "--postgres", "p", "--app", "a", "t"}, kPublishUsage},
        {"no application", {"--repo", "r", "t"}, kPublishUsage},
        {"no directory", {"--repo", "r", "--app", "a"}, kPublishUsage},
        {"unknown option",
         {"--repo", "r", "--app", "a", "--frobnicate", "t"},
         "autopatch publish: unexpected argument \"--frobnicate\"\n"},
        {"option without its value",
         {"--app", "a", "t", "--repo"},
         "autopatch publish: unexpected argument \"--repo\"\n"},
        {"two directories",
         {"--repo", "r", "--app", "a", "t", "u"},
         "autopatch publish: unexpected argument \"u\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Refusal(Joined({"publish"}, row.args)), row.says);
    }
}

// init takes only --postgres, and migrate takes --postgres and --from in either order. A missing
// part prints that subcommand's own usage line. An extra word, another subcommand's flag, or a
// flag left without its value is an unexpected argument, with no usage.
TEST(CommandLineDatabase, InitAndMigrateTakeTheirConnectionAndSource)
{
    const auto init = Read<CommandLine::Init>({"init", "--postgres", "dbname=p"});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->postgres, "dbname=p");
    const auto migrate = Read<CommandLine::Migrate>({"migrate", "--postgres", "dbname=p", "--from", "repo"});
    ASSERT_TRUE(migrate);
    EXPECT_EQ(migrate->from, "repo");
    EXPECT_EQ(migrate->postgres, "dbname=p");

    const struct
    {
        const char* name;
        Args args;
        const char* says;
    } rows[] = {
        {"init without a database", {"init"}, "usage: autopatch init --postgres CONNINFO\n"},
        {"init with a stray word",
         {"init", "--postgres", "p", "now"},
         "autopatch init: unexpected argument \"now\"\n"},
        {"init with its flag last",
         {"init", "--postgres"},
         "autopatch init: unexpected argument \"--postgres\"\n"},
        {"migrate without a source",
         {"migrate", "--postgres", "p"},
         "usage: autopatch migrate --from REPO --postgres CONNINFO\n"},
        {"migrate without a database",
         {"migrate", "--from", "r"},
         "usage: autopatch migrate --from REPO --postgres CONNINFO\n"},
        {"migrate with publish's flag",
         {"migrate", "--from", "r", "--postgres", "p", "--repo", "r"},
         "autopatch migrate: unexpected argument \"--repo\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // These rows carry their subcommand themselves, because init and migrate share the table.
        EXPECT_EQ(Refusal(row.args), row.says);
    }
}

} // namespace

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "autopatcher/client/FetchSession.h"
#include "autopatcher/server/AutopatchService.h"
#include "platform/Result.h"

namespace autopatcher {

// The autopatch program's command line, read into the options of the subcommand it names.
// Reading opens and prints nothing: a command line that cannot be used comes back as the whole
// text for standard error (the reason, and the usage where it helps), and the program then exits
// with kUsageExit.
class CommandLine
{
public:
    static constexpr int kUsageExit = 2;

    struct Publish
    {
        std::string repository;
        std::string postgres; // exactly one of the two
        std::string application;
        std::string directory;
    };
    struct Init
    {
        std::string postgres;
    };
    struct Migrate
    {
        std::string from; // a file repository
        std::string postgres;
    };
    // Serve's callbacks are left for the program to set.
    using Command = std::variant<Publish, ServeOptions, FetchSession::Options, Init, Migrate>;
    using Args = std::vector<std::string>;

    // `args`: what follows the program's name, the subcommand first.
    static platform::Result<Command> Parse(const Args& args);

    // Digits only, from `min` to `max`.
    static std::optional<unsigned long long> Count(const std::string& text, unsigned long long min,
                                                   unsigned long long max);
    // Seconds, fractions allowed ("0.5"), up to a day. Zero only where `zeroAllowed`; otherwise
    // at least a millisecond, so a time-out never comes out as none.
    static std::optional<std::chrono::milliseconds> Seconds(const std::string& text, bool zeroAllowed);

private:
    static platform::Result<Command> ParsePublish(const Args& args);
    static platform::Result<Command> ParseServe(const Args& args);
    static platform::Result<Command> ParseFetch(const Args& args);
    static platform::Result<Command> ParseInit(const Args& args);
    static platform::Result<Command> ParseMigrate(const Args& args);
};

} // namespace autopatcher

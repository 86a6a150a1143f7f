/*
 * Parses the command line and hands the chosen options to the RunCommand overload for that
 * subcommand.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "autopatcher/tool/Commands.h"
#include "platform/Memory.h"

int main(int argc, char** argv)
{
    const auto command = autopatcher::CommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!command) {
        std::fputs(command.Message().c_str(), stderr);
        return autopatcher::CommandLine::kUsageExit;
    }
    platform::KeepLargeBlocksForReuse();
    // std::visit picks the overload by the variant's active type.
    return std::visit([](const auto& options) { return RunCommand(options); }, command.Value());
}

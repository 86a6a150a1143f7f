/*
 * Classifies one restart command line by a case-sensitive prefix and takes out its argument.
 */
#include "RestartCommand.h"

#include <algorithm>

#include "platform/AnsiText.h"

namespace {

constexpr std::string_view kSleepPrefix = "#Sleep ";
// No trailing space: every line beginning with "#DeleteThisFile" counts, whatever follows.
constexpr std::string_view kDeletePrefix = "#DeleteThisFile";
constexpr std::string_view kCreatePrefix = "#CreateProcess ";

} // namespace

RestartCommand ParseRestartCommand(std::string_view line)
{
    RestartCommand command;
    if (line.starts_with(kSleepPrefix)) {
        command.kind = RestartCommand::Sleep;
        // Whatever Atoi yields is clamped: 90000 becomes 60000 and -5 becomes 0.
        command.sleepMilliseconds =
            std::clamp(platform::Atoi(line.substr(kSleepPrefix.size())), 0, kMaxSleepMilliseconds);
    } else if (line.starts_with(kDeletePrefix)) {
        command.kind = RestartCommand::DeleteThisFile;
    } else if (line.starts_with(kCreatePrefix)) {
        command.kind = RestartCommand::CreateProcess;
        command.text = std::string(line.substr(kCreatePrefix.size()));
    } else {
        // Any other line, even one starting with "#" but no known prefix, goes whole to the shell.
        command.kind = RestartCommand::Shell;
        command.text = std::string(line);
    }
    return command;
}

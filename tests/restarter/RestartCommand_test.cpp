/*
 * Checks how ParseRestartCommand sorts a line by its exact, case-sensitive beginning: "#Sleep "
 * and "#CreateProcess " need their trailing blank, "#DeleteThisFile" accepts any text after it,
 * and every other line is a Shell command that keeps the whole line as its text. Sleep values are
 * milliseconds read from the leading digits, 0 for a non-number or a negative, and clamped to
 * kMaxSleepMilliseconds when larger.
 */
#include <gtest/gtest.h>

#include "restarter/RestartCommand.h"

namespace {

TEST(RestartCommand, ClassifiedByTheirBeginning)
{
    const struct
    {
        const char* line;
        RestartCommand::Kind kind;
        int sleep;
        const char* text;
    } cases[] = {
        {"#Sleep 1000", RestartCommand::Sleep, 1000, ""},
        {"#Sleep 500ms", RestartCommand::Sleep, 500, ""},
        {"#Sleep  250", RestartCommand::Sleep, 250, ""},
        {"#Sleep abc", RestartCommand::Sleep, 0, ""},
        {"#Sleep ", RestartCommand::Sleep, 0, ""},
        {"#Sleep -5", RestartCommand::Sleep, 0, ""},
        {"#Sleep 70000", RestartCommand::Sleep, kMaxSleepMilliseconds, ""},
        {"#Sleep 99999999999999", RestartCommand::Sleep, kMaxSleepMilliseconds, ""},
        {"#Sleep -99999999999999", RestartCommand::Sleep, 0, ""},
        {"#sleep 1000", RestartCommand::Shell, 0, "#sleep 1000"},
        {"#Sleep1000", RestartCommand::Shell, 0, "#Sleep1000"},
        {" #Sleep 1000", RestartCommand::Shell, 0, " #Sleep 1000"},
        {"#DeleteThisFile", RestartCommand::DeleteThisFile, 0, ""},
        {"#DeleteThisFile please", RestartCommand::DeleteThisFile, 0, ""},
        {"#deletethisfile", RestartCommand::Shell, 0, "#deletethisfile"},
        {"#CreateProcess \"Swaplet.exe\"", RestartCommand::CreateProcess, 0, "\"Swaplet.exe\""},
        {"#CreateProcess ", RestartCommand::CreateProcess, 0, ""},
        {"#CreateProcess", RestartCommand::Shell, 0, "#CreateProcess"},
        {"rm -f \"/opt/game/a.pak\"", RestartCommand::Shell, 0, "rm -f \"/opt/game/a.pak\""},
    };
    // Each row checks all three fields, so kinds other than Sleep must report 0 milliseconds, and
    // DeleteThisFile and Sleep must leave the text empty.
    for (const auto& c : cases) {
        const RestartCommand command = ParseRestartCommand(c.line);
        EXPECT_EQ(command.kind, c.kind) << c.line;
        EXPECT_EQ(command.sleepMilliseconds, c.sleep) << c.line;
        EXPECT_EQ(command.text, c.text) << c.line;
    }
}

} // namespace

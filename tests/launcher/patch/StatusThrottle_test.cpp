/*
 * Drives StatusThrottle with a clock the test sets by hand. Each step moves the clock, then either
 * sets a text in one of the model's three slots or flushes. The model's three lines are checked
 * after every step, and its write count at the end. The cases expect the first text to show at
 * once and later texts to wait until the interval since the last hand-over has passed, then go
 * over as the latest text of each slot. Flush hands over whatever is waiting, and slots outside
 * the three are dropped.
 */
#include <QString>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/StatusModel.h"
#include "launcher/patch/StatusThrottle.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// -1 marks a step that flushes; the out-of-range case uses -2 so that it does not collide with
// this marker.
constexpr int kFlush = -1;

struct Step
{
    std::chrono::milliseconds at; // on the fake clock
    int slot;                     // kFlush: a Flush instead of a text
    const char* text;
    const char* status; // what the model shows afterwards in the three slots
    const char* count;
    const char* percent;
};

struct ThrottleCase
{
    const char* name;
    std::chrono::milliseconds interval;
    std::vector<Step> steps;
    std::uint64_t writes; // texts the model took in all
};

class StatusThrottleTest : public ::testing::TestWithParam<ThrottleCase>
{
};

TEST_P(StatusThrottleTest, HandsOverTheLatestTextsAtMostOnceAnInterval)
{
    const ThrottleCase& c = GetParam();
    StatusModel model;
    // Distinct starting texts let a check tell a slot the throttle never touched from one it
    // wrote.
    model.SetStatusText(StatusModel::StatusLine, "s");
    model.SetStatusText(StatusModel::CountLine, "c");
    model.SetStatusText(StatusModel::PercentLine, "p");
    // The three setup writes are taken off, so writes counts only what the throttle handed over.
    const std::uint64_t writesBefore = model.TextWrites();
    TimePoint now{};
    // The clock lambda captures now by reference, so each step's assignment sets the time the
    // throttle reads.
    StatusThrottle throttle(model, c.interval, [&now] { return now; });
    for (const Step& step : c.steps) {
        now = TimePoint{} + step.at;
        if (step.slot == kFlush)
            throttle.Flush();
        else
            throttle.Set(step.slot, step.text);
        const std::string where = std::to_string(step.at.count()) + " ms";
        EXPECT_EQ(model.Text(StatusModel::StatusLine), QString::fromUtf8(step.status)) << where;
        EXPECT_EQ(model.Text(StatusModel::CountLine), QString::fromUtf8(step.count)) << where;
        EXPECT_EQ(model.Text(StatusModel::PercentLine), QString::fromUtf8(step.percent)) << where;
    }
    EXPECT_EQ(model.TextWrites() - writesBefore, c.writes);
}

// In the first case, a shows at 1000 ms. Then b, 1/9 and d wait, with d replacing b, until 1040
// ms, 40 ms after the last hand-over. At that point d, 1/9 and 50% go over together: four writes
// in all, and b is never written. Case names become test names, so they keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusThrottleTest,
    ::testing::Values(ThrottleCase{"first_text_at_once_then_held_until_the_interval_is_over",
                                   40ms,
                                   {{1000ms, 0, "a", "a", "c", "p"},
                                    {1010ms, 0, "b", "a", "c", "p"},
                                    {1020ms, 1, "1/9", "a", "c", "p"},
                                    {1039ms, 0, "d", "a", "c", "p"},
                                    {1040ms, 2, "50%", "d", "1/9", "50%"}},
                                   4},
                      ThrottleCase{"flush_hands_over_only_the_latest_of_each_slot",
                                   40ms,
                                   {{1000ms, 2, "1%", "s", "c", "1%"},
                                    {1001ms, 2, "2%", "s", "c", "1%"},
                                    {1002ms, 2, "3%", "s", "c", "1%"},
                                    {1003ms, kFlush, nullptr, "s", "c", "3%"},
                                    {1004ms, kFlush, nullptr, "s", "c", "3%"}},
                                   2},
                      ThrottleCase{"after_a_quiet_spell_a_text_shows_at_once",
                                   40ms,
                                   {{1000ms, 0, "a", "a", "c", "p"},
                                    {1010ms, kFlush, nullptr, "a", "c", "p"},
                                    {1045ms, 0, "b", "b", "c", "p"}},
                                   2},
                      ThrottleCase{"zero_interval_passes_every_text",
                                   0ms,
                                   {{1000ms, 0, "a", "a", "c", "p"},
                                    {1000ms, 0, "b", "b", "c", "p"},
                                    {1000ms, 1, "2/2", "b", "2/2", "p"}},
                                   3},
                      ThrottleCase{"slots_outside_the_three_are_ignored",
                                   0ms,
                                   {{1000ms, 3, "x", "s", "c", "p"},
                                    {1000ms, -2, "x", "s", "c", "p"},
                                    {1001ms, kFlush, nullptr, "s", "c", "p"}},
                                   0}),
    [](const ::testing::TestParamInfo<ThrottleCase>& row) { return std::string(row.param.name); });

} // namespace

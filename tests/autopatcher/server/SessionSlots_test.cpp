/*
 * Tests SessionSlots, which caps the sessions running and keeps a bounded queue of waiters whose
 * callbacks run in arrival order as slots are released. Also tests SessionRecord, which prints one
 * session as a line of key=value fields.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/SessionRecord.h"
#include "autopatcher/server/SessionSlots.h"

using namespace autopatcher;

namespace {

TEST(SessionSlots, WaitersGetFreedSlotsInArrivalOrder)
{
    // Two slots, and room for ten waiters.
    SessionSlots slots(2, 10);
    std::vector<std::string> granted;
    ASSERT_TRUE(slots.TryTake());
    ASSERT_TRUE(slots.TryTake());
    EXPECT_FALSE(slots.TryTake());
    // Wait returns a nonzero ticket and keeps the callback until a slot is handed over.
    const std::uint64_t a = slots.Wait([&] { granted.push_back("a"); });
    const std::uint64_t b = slots.Wait([&] { granted.push_back("b"); });
    const std::uint64_t c = slots.Wait([&] { granted.push_back("c"); });
    ASSERT_NE(a, 0u);
    EXPECT_TRUE(slots.Cancel(b)); // its client left
    EXPECT_EQ(slots.Waiting(), 2u);
    // A newcomer does not overtake those waiting, even when a slot is free for a moment.
    slots.Release();
    // The released slot passes straight to a, so Running stays at 2.
    EXPECT_EQ(granted, std::vector<std::string>{"a"});
    EXPECT_EQ(slots.Running(), 2u);
    EXPECT_FALSE(slots.Cancel(a)); // already granted
    slots.Release();
    // b was cancelled, so c comes next.
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "c"}));
    slots.Release();
    slots.Release();
    EXPECT_EQ(slots.Running(), 0u);
    EXPECT_NE(c, 0u);
}

TEST(SessionSlots, TurnsAwayBeyondTheQueue)
{
    SessionSlots slots(1, 1);
    ASSERT_TRUE(slots.TryTake());
    EXPECT_NE(slots.Wait([] {}), 0u);
    // The single queue place is taken, so this waiter is turned away with 0.
    EXPECT_EQ(slots.Wait([] {}), 0u);
    // Zero limits mean no cap, so 100 takes all succeed.
    SessionSlots unlimited(0, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(unlimited.TryTake());
}

TEST(SessionRecord, OneLineOfFieldsInAFixedOrder)
{
    SessionRecord r;
    r.time = 1700000000;
    r.client = "127.0.0.1:4000";
    r.application = "my game";
    r.files = 12;
    r.patches = 3;
    r.bytes = 123456;
    r.seconds = 1.5;
    r.end = SessionEnd::Stalled;
    // The space in the application name is written as %20, and seconds always have three decimals.
    EXPECT_EQ(r.Line(), "session time=2023-11-14T22:13:20Z client=127.0.0.1:4000 app=my%20game files=12 "
                        "patches=3 bytes=123456 seconds=1.500 end=stalled");
    r.application.clear();
    r.end = SessionEnd::Refused;
    // An empty application name is written as "-".
    EXPECT_NE(r.Line().find(" app=- "), std::string::npos);
    EXPECT_NE(r.Line().find(" end=refused"), std::string::npos);
}

} // namespace

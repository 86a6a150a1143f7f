/*
 * Drives IntroTimeline with a fake millisecond clock that moves 40 ms per frame timer. An
 * uninterrupted intro takes 64 frame timers: frames 0 to 43 at full level, then frame 43 held
 * while the level drops by 1/20 per timer to 0.05. The next timer asks for a resize and later ones
 * for compositions, where BeginComposition fades in from the last intro level at 0.04 per 40 ms
 * until the skin is drawn opaque. SkipIntro sets the counter to 64, and the fade-in starts from
 * whatever level the intro reached.
 */
#include <gtest/gtest.h>

#include "launcher/core/IntroTimeline.h"

namespace {

// The frame timer every 40 ms on a fake clock.
struct FakeTimeline
{
    std::uint32_t now = 5000;
    // The clock lambda captures this, so a FakeTimeline must stay where it was built and never be
    // copied.
    IntroTimeline timeline{[this] { return now; }};

    IntroTimeline::Step Tick()
    {
        now += 40;
        return timeline.OnFrameTimer();
    }
};

TEST(IntroTimeline, UninterruptedIntroThenResizeThenFadeIn)
{
    FakeTimeline t;
    t.timeline.BeginIntroFrame(0); // dialog initialisation
    for (int n = 0; n < 64; ++n) {
        EXPECT_TRUE(t.timeline.IntroRunning());
        const auto step = t.Tick();
        ASSERT_EQ(step.kind, IntroTimeline::Step::DrawIntro) << n;
        EXPECT_EQ(step.intro.frame, n < 44 ? n : 43) << n;
        // For n = 63 this gives 1 - 19/20 = 0.05, the level checked after the loop.
        const float level = n < 44 ? 1.0f : 1.0f - static_cast<float>(n - 44) / 20.0f;
        EXPECT_FLOAT_EQ(step.intro.level, level) << n;
    }
    EXPECT_NEAR(t.timeline.Level(), 0.05f, 1e-6);
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Resize);
    EXPECT_FALSE(t.timeline.IntroRunning());

    // First composition: 0.05 plus the 80 ms since the last intro frame.
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Compose);
    auto fade = t.timeline.BeginComposition();
    EXPECT_TRUE(fade.drawFaded);
    EXPECT_NEAR(fade.fadedLevel, 0.13f, 1e-5);
    EXPECT_FALSE(fade.drawOpaque);

    // 40 ms per composition until the level crosses 1.0: that frame draws faded and plain.
    int compositions = 1;
    for (;;) {
        EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Compose);
        fade = t.timeline.BeginComposition();
        ++compositions;
        if (fade.drawOpaque)
            break;
        ASSERT_LT(compositions, 40);
    }
    EXPECT_TRUE(fade.drawFaded);
    EXPECT_GE(fade.fadedLevel, 1.0f);
    // firstOpaque marks only the first composition that draws opaque.
    EXPECT_TRUE(fade.firstOpaque);
    EXPECT_EQ(compositions, 23); // 0.13 + 22 × 0.04 = 1.01

    t.Tick();
    fade = t.timeline.BeginComposition();
    EXPECT_FALSE(fade.drawFaded);
    EXPECT_TRUE(fade.drawOpaque);
    EXPECT_FALSE(fade.firstOpaque) << "the web page is due only once";
}

TEST(IntroTimeline, EscapeDuringTheFramesShowsTheSkinOpaqueAtOnce)
{
    FakeTimeline t;
    t.timeline.BeginIntroFrame(0);
    while (t.timeline.Counter() < 10)
        t.Tick();
    // Skipping at counter 10 sets it to 64, and with the level still 1.0 the first composition is
    // opaque at once.
    t.timeline.SkipIntro();
    EXPECT_EQ(t.timeline.Counter(), 64);
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Resize);
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Compose);
    const auto fade = t.timeline.BeginComposition();
    EXPECT_FALSE(fade.drawFaded);
    EXPECT_TRUE(fade.drawOpaque);
    EXPECT_TRUE(fade.firstOpaque);
}

TEST(IntroTimeline, EscapeDuringTheFadeOutFadesInFromTheLastLevel)
{
    FakeTimeline t;
    t.timeline.BeginIntroFrame(0);
    while (t.timeline.Counter() < 54)
        t.Tick(); // the last frame drawn is 53
    // After frame 53 the level is 1 - (53 - 44)/20 = 0.55.
    EXPECT_NEAR(t.timeline.Level(), 0.55f, 1e-6);
    t.timeline.SkipIntro();
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Resize);
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Compose);
    const auto fade = t.timeline.BeginComposition();
    EXPECT_TRUE(fade.drawFaded);
    EXPECT_NEAR(fade.fadedLevel, 0.63f, 1e-5); // 0.55 + 80 ms
    EXPECT_FALSE(fade.drawOpaque);
}

TEST(IntroTimeline, EscapeAfterTheIntroDoesNothing)
{
    FakeTimeline t;
    t.timeline.SkipIntro();
    t.Tick();
    t.Tick();
    t.Tick();
    // The first SkipIntro sets the counter to 64 and the three timers raise it to 67; a second
    // SkipIntro leaves it there.
    EXPECT_EQ(t.timeline.Counter(), 67);
    t.timeline.SkipIntro();
    EXPECT_EQ(t.timeline.Counter(), 67);
    EXPECT_EQ(t.Tick().kind, IntroTimeline::Step::Compose);
}

TEST(IntroTimeline, ElapsedTimeSurvivesTheClockWrapping)
{
    std::uint32_t now = 0xFFFFFFF0u;
    IntroTimeline timeline([&] { return now; });
    // The clock never moves during the frames, so the level ends at 0.05; across the wrap the
    // unsigned difference is still 100 ms, giving 0.05 + 0.10 = 0.15.
    for (int n = 0; n < 64; ++n)
        timeline.OnFrameTimer();
    timeline.OnFrameTimer(); // resize
    now += 100;              // wraps
    const auto fade = timeline.BeginComposition();
    EXPECT_NEAR(fade.fadedLevel, 0.15f, 1e-5);
}

} // namespace

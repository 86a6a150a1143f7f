/*
 * Turns each frame tick into an intro frame, the resize or a composition, and tracks the skin's
 * fade level between compositions on the injected clock.
 */
#include "IntroTimeline.h"

#include <utility>

IntroTimeline::IntroTimeline(Clock clock) : m_clock(std::move(clock)) {}

IntroTimeline::Step IntroTimeline::OnFrameTimer()
{
    Step step{Step::Compose, {0, 1.0f}};
    if (m_counter < ResizeTick)
        step = {Step::DrawIntro, BeginIntroFrame(m_counter)};
    else if (m_counter == ResizeTick)
        step.kind = Step::Resize;
    ++m_counter;
    return step;
}

IntroTimeline::IntroFrame IntroTimeline::BeginIntroFrame(int n)
{
    m_lastComposition = m_clock();
    IntroFrame frame{n, 1.0f};
    if (n >= FrameCount) {
        frame.frame = FrameCount - 1;
        // Ticks past the last stored frame repeat it while fading: with 44 frames and 20 fade
        // ticks, n = 54 gives 1 - 10/20 = 0.5.
        frame.level = 1.0f - static_cast<float>(n - FrameCount) / static_cast<float>(FadeOutTicks);
    }
    m_level = frame.level;
    return frame;
}

IntroTimeline::Fade IntroTimeline::BeginComposition()
{
    const std::uint32_t now = m_clock();
    // Unsigned subtraction stays correct across the 2^32 wrap; with nothing drawn yet, no time has
    // elapsed.
    const std::uint32_t elapsed = m_lastComposition != 0 ? now - m_lastComposition : 0;
    m_lastComposition = now;

    Fade fade;
    if (m_level < 1.0f) {
        // The level rises by one per second of wall time, so 0.5 reaches 1.0 after about 500 ms.
        m_level += static_cast<float>(elapsed) / 1000.0f;
        fade.drawFaded = true;
        fade.fadedLevel = m_level;
    }
    // Not an else: the composition whose level crosses 1.0 draws the skin both faded and opaque.
    if (m_level >= 1.0f) {
        fade.drawOpaque = true;
        fade.firstOpaque = !m_opaqueSeen;
        m_opaqueSeen = true;
    }
    return fade;
}

void IntroTimeline::SkipIntro()
{
    if (m_counter < ResizeTick)
        m_counter = ResizeTick;
}

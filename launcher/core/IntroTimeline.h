#pragma once

#include <cstdint>
#include <functional>

#include "launcher/core/SkinLayout.h"

// The window's timeline, driven by the 40 ms frame timer: intro frames on ticks 0..63 (every
// frame, then the last one fading out), the resize to the skin on tick 64, compositions
// after that. Also owns the skin fade level the intro leaves behind and the composition
// clock the fade-in runs on. Plain state: the clock is injected.
class IntroTimeline
{
public:
    static constexpr int FrameCount = SkinLayout::kIntroFrames;
    static constexpr int ResizeTick = 64;
    static constexpr int FadeOutTicks = 20;

    using Clock = std::function<std::uint32_t()>; // milliseconds, wrapping at 2^32

    struct IntroFrame
    {
        int frame;   // which stored frame: 0..43
        float level; // opacity it is drawn with
    };

    struct Step
    {
        enum Kind
        {
            DrawIntro,
            Resize,
            Compose
        } kind;
        IntroFrame intro; // for DrawIntro
    };

    // What one composition draws of the skin. The frame in which the level crosses 1.0
    // draws it twice: faded, then plain.
    struct Fade
    {
        bool drawFaded = false;
        float fadedLevel = 1.0f;
        bool drawOpaque = false;
        bool firstOpaque = false; // the first composition with an opaque skin (web page due)
    };

    explicit IntroTimeline(Clock clock);

    // One tick of the frame timer: what to do for the current count, then count + 1.
    Step OnFrameTimer();
    // Draws intro frame `n` (0..63): sets the fade level and the last composition time.
    IntroFrame BeginIntroFrame(int n);
    // The fade bookkeeping of one composition of the main window.
    Fade BeginComposition();
    // Escape: during the intro the next tick resizes; afterwards nothing.
    void SkipIntro();

    int Counter() const { return m_counter; }
    bool IntroRunning() const { return m_counter < ResizeTick; }
    float Level() const { return m_level; }

private:
    Clock m_clock;
    int m_counter = 0;
    float m_level = 1.0f;
    std::uint32_t m_lastComposition = 0; // 0 = nothing drawn yet
    bool m_opaqueSeen = false;
};

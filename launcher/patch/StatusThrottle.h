#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class StatusModel;

// The patch run's status texts on their way to the model. A run sets them for every file, a
// hundred thousand times in a large install, while the window draws them a few dozen times a
// second: each slot keeps only its latest text, and the model gets what is held at most once an
// interval (at once when the last hand-over is an interval old) and on Flush. Used by one thread.
class StatusThrottle
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An interval of zero hands every text over at once. No clock: the steady clock.
    StatusThrottle(StatusModel& model, std::chrono::milliseconds interval, Clock clock = {});

    // `ansiText` is GBK bytes, as StatusModel::SetStatusText takes them; a slot outside 0..2 is
    // ignored.
    void Set(int slot, std::string_view ansiText);
    // Hands over what is held, so that a text written to the model next is not overwritten by
    // an older one.
    void Flush();

private:
    struct Held
    {
        std::string text;
        bool pending = false;
    };

    StatusModel& m_model;
    std::chrono::milliseconds m_interval;
    Clock m_clock;
    std::array<Held, 3> m_held;
    std::optional<std::chrono::steady_clock::time_point> m_lastHandOver;
};

#pragma once

#include <chrono>

// The pauses before the patch worker tries the server again: the first pause, doubled at each
// further try, never longer than the longest (5 s, 10 s, 20 s, 40 s, 60 s, 60 s, ...).
class RetrySchedule
{
public:
    RetrySchedule() = default;
    RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // The pause before try number `retry` (1 for the first try again).
    std::chrono::milliseconds PauseBefore(int retry) const;

private:
    std::chrono::milliseconds m_first{5000};
    std::chrono::milliseconds m_longest{60000};
};

/*
 * Works out retry pauses by doubling the first pause once for each retry after the first, capped
 * at the longest, which the constructor never lets fall below the first.
 */
#include "RetrySchedule.h"

#include <algorithm>

RetrySchedule::RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : m_first(first), m_longest(std::max(first, longest))
{
}

std::chrono::milliseconds RetrySchedule::PauseBefore(int retry) const
{
    std::chrono::milliseconds pause = m_first;
    // Doubling stops once the cap is reached, so large retry numbers cannot overflow; retry 3 with
    // a 5 s start gives 20 s.
    for (int i = 1; i < retry && pause < m_longest; ++i)
        pause *= 2;
    return std::min(pause, m_longest);
}

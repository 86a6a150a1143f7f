#include "RetryPause.h"

#include <algorithm>

// Example: failures 3, first 5, longest 60 gives 5, 10, 20, so 20; the 64-bit value cannot
// overflow before the cap stops the doubling.
std::uint32_t RetryPause(int failures, std::uint32_t first, std::uint32_t longest)
{
    std::uint64_t pause = first;
    for (int i = 1; i < failures && pause < longest; ++i)
        pause *= 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, longest));
}

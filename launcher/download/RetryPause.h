#pragma once

#include <cstdint>

// The pause before the next try after `failures` failed tries in a row (1 or more): `first`
// after the first, doubling with each further failure, never longer than `longest`.
std::uint32_t RetryPause(int failures, std::uint32_t first, std::uint32_t longest);

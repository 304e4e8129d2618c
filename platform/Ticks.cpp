/*
 * Milliseconds from the monotonic clock, which setting the system time does not move.
 */
#include "Ticks.h"

#include <ctime>

namespace quarvel {

std::uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions are dropped: 2 s and 5,999,999 ns give 2005.
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

} // namespace quarvel

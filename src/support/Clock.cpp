#include "support/Clock.h"

#include <ctime>

namespace murmly {

SteadyClock& SteadyClock::shared() {
  // Never destroyed: threads that outlive static destruction (the shared pool's timer thread,
  // detached workers) keep reading it while the process exits.
  static SteadyClock* const clock = new SteadyClock;
  return *clock;
}

std::uint64_t monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

double mediaTimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace murmly

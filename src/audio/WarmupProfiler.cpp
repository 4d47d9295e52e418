/*
 * Fills one timeline from the monotonic clock: construction stamps the start, each step appends an
 * entry when it ends, and finish() stamps the end.
 */
#include "audio/WarmupProfiler.h"

#include <string>

namespace murmly {

WarmupProfiler::WarmupProfiler() { timeline_.startedAt = monotonicNanoseconds(); }

void WarmupProfiler::record(WarmupStep step, std::uint64_t since) {
  timeline_.entries.push_back({step, monotonicNanoseconds() - since});
}

void WarmupProfiler::finish() { timeline_.finishedAt = monotonicNanoseconds(); }

SignpostInterval WarmupProfiler::beginInterval(WarmupStep step) {
  return SignpostInterval(appLogger("warmup"), "warmup", toString(step));
}

void WarmupProfiler::finishStep(WarmupStep step, std::uint64_t start, SignpostInterval& interval) {
  // The duration is read before the interval is closed, so closing it does not count towards the
  // step.
  timeline_.entries.push_back({step, monotonicNanoseconds() - start});
  interval.end();
}

}  // namespace murmly

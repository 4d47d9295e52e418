#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmly {

// count, minimum, median, 95th percentile and maximum of a non-empty list (milliseconds here).
struct WarmupStatistics {
  long count = 0;
  double min = 0;
  double median = 0;
  double p95 = 0;
  double max = 0;

  // None for an empty list.
  static std::optional<WarmupStatistics> compute(std::vector<double> values);
  // Nearest rank: the value at ceil(fraction × n) − 1 (clamped) of an ascending, non-empty list;
  // an even count's median is the lower middle value.
  static double percentile(double fraction, const std::vector<double>& ascending);

  bool operator==(const WarmupStatistics&) const = default;
};

// The launch-time warning when the trigger's hold minimum (seconds) is shorter than the
// warm-up's 95th percentile (seconds): such holds capture nothing. None otherwise (also for NaN).
std::optional<std::string> holdMinimumWarning(double holdMinimum, double warmupP95);

}  // namespace murmly

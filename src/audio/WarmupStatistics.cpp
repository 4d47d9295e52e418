/*
 * Sorts a copy of the values once and reads every statistic from it by position, so each result is
 * a value that was really measured.
 */
#include "audio/WarmupStatistics.h"

#include <algorithm>
#include <cmath>

#include "audio/DecimalText.h"

namespace murmly {

std::optional<WarmupStatistics> WarmupStatistics::compute(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  WarmupStatistics statistics;
  statistics.count = static_cast<long>(values.size());
  statistics.min = values.front();
  statistics.max = values.back();
  statistics.median = percentile(0.5, values);
  // For 20 values the rank is 0.95 × 20 = 19, so index 18 is taken; the median has rank 10 and
  // index 9.
  statistics.p95 = percentile(0.95, values);
  return statistics;
}

double WarmupStatistics::percentile(double fraction, const std::vector<double>& ascending) {
  const auto n = static_cast<long>(ascending.size());
  const double rank = std::ceil(fraction * static_cast<double>(n));
  // NaN is caught before the cast, since converting it to an integer is undefined. A fraction of 0
  // gives rank − 1 = −1, which is clamped to the first value.
  long index = std::isnan(rank) ? 0 : static_cast<long>(std::clamp(rank - 1, 0.0, static_cast<double>(n - 1)));
  index = std::clamp(index, 0L, n - 1);
  return ascending[static_cast<std::size_t>(index)];
}

std::optional<std::string> holdMinimumWarning(double holdMinimum, double warmupP95) {
  if (!(holdMinimum < warmupP95)) return std::nullopt;
  // Both inputs are seconds, printed as milliseconds. With a p95 of 0.2 the suggested value is
  // (0.2 + 0.1) × 1000 = 300 ms.
  return "holdMinimum (" + fixedDecimal(holdMinimum * 1000, 0) + " ms) is shorter than the measured warm-up p95 (" +
         fixedDecimal(warmupP95 * 1000, 0) +
         " ms): every hold shorter than the warm-up captures nothing. PRI-21 §5.1's stopgap would be " +
         fixedDecimal((warmupP95 + 0.1) * 1000, 0) + " ms; the real fix is a warm engine (§10.4/§10.5).";
}

}  // namespace murmly

/*
 * Smooths microphone levels into a fixed-length history and turns it into bar heights. ingest()
 * moves the newest value towards the clamped level by an exponential step and shifts the history
 * by one; heights() only reads it, gliding the last bar up from previousNewest, so both must be
 * given times from the same clock.
 */
#include "ui/WaveformModel.h"

#include <algorithm>
#include <cmath>

namespace murmly {
namespace {

// Into 0 to 1, anything that is not a number above 0 becoming 0.
double unit(double value) {
  if (!std::isfinite(value) || !(value > 0)) return 0;
  return std::min(value, 1.0);
}

constexpr double kIngestInterval = 0.1;

}  // namespace

WaveformModel::WaveformModel(std::size_t bars, double attackSeconds, double decaySeconds, double floorFraction)
    : barCount(std::max<std::size_t>(bars, 1)),
      attack(attackSeconds),
      decay(decaySeconds),
      floor(floorFraction),
      levels(std::max<std::size_t>(bars, 1), 0.0) {}

void WaveformModel::ingest(float level, double t) {
  const double newest = levels.back();
  double dt = kIngestInterval;
  if (lastIngest) {
    dt = t - *lastIngest;
    if (!(dt >= 0)) dt = 0;  // negative or not a number
  }
  const double target = unit(static_cast<double>(level));
  const double tau = newest > target ? decay : attack;
  // After 0.1 s, an attack of 0.02 s covers 1 - e^-5, about 99% of a rise, while a decay of 0.3 s
  // covers about 28% of a fall.
  const double alpha = dt > 0 ? 1 - std::exp(-dt / tau) : 0;
  double value = newest + (target - newest) * alpha;
  value = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
  previousNewest = newest;
  levels.erase(levels.begin());
  levels.push_back(value);
  lastIngest = t;
}

std::vector<double> WaveformModel::heights(double t) const {
  std::vector<double> copy = levels;
  if (lastIngest && !copy.empty()) {
    const double p = unit((t - *lastIngest) / kIngestInterval);
    copy.back() = previousNewest + p * (levels.back() - previousNewest);
  }
  for (double& v : copy) v = floor + (1 - floor) * unit(v);
  return copy;
}

}  // namespace murmly

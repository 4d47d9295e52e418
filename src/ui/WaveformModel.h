#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace murmly {

// The smoothed history of microphone levels behind the HUD's waveform: one value per ingest,
// oldest first, scrolling from right to left. Times are seconds on any monotone clock.
struct WaveformModel {
  std::size_t barCount = 24;  // at least 1
  double attack = 0.02;       // time constant (s) for a rising or equal level
  double decay = 0.3;         // time constant (s) for a falling level
  double floor = 0.06;        // the lowest bar, as a fraction of the full height
  std::vector<double> levels = std::vector<double>(24, 0.0);  // barCount long, each 0 to 1
  double previousNewest = 0;  // the newest level before the last ingest
  std::optional<double> lastIngest;

  WaveformModel() = default;
  WaveformModel(std::size_t bars, double attackSeconds, double decaySeconds, double floorFraction);

  // Appends one smoothed value for `level` at time `t` and drops the oldest. Levels that are
  // not numbers or not above 0 count as 0, above 1 as 1.
  void ingest(float level, double t);

  // The bar heights at `t`, oldest first, each from `floor` to 1. The newest bar moves from
  // `previousNewest` to its new value over the 0.1 s after its ingest.
  std::vector<double> heights(double t) const;

  bool operator==(const WaveformModel&) const = default;
};

}  // namespace murmly

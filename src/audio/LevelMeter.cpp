#include "audio/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace murmly {

float LevelMeter::level(std::span<const float> samples) const {
  if (samples.empty()) return 0;
  float sumOfSquares = 0;
  for (float s : samples) sumOfSquares += s * s;
  const float meanSquare = sumOfSquares / static_cast<float>(samples.size());
  // Also false for NaN: a block that is silent or broken reads as silence.
  if (!(meanSquare > 0)) return 0;
  const float db = 20.0f * std::log10(std::sqrt(meanSquare));
  const float clamped = std::clamp(db, minDB, maxDB);
  return (clamped - minDB) / (maxDB - minDB);
}

}  // namespace murmly

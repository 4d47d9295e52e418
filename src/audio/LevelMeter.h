#pragma once

#include <span>

namespace murmly {

// Turns a block of samples (full scale ±1.0) into a level from 0 to 1: the block's RMS in dBFS,
// clamped to [minDB, maxDB] and mapped linearly. The program uses only the default meter.
struct LevelMeter {
  float minDB = -50;
  float maxDB = 0;

  float level(std::span<const float> samples) const;

  bool operator==(const LevelMeter&) const = default;
};

}  // namespace murmly

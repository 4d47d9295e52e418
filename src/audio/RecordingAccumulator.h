#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/AudioChunk.h"

namespace murmly {

// Keeps the samples of one recording, at most capSampleCount of them (300 s at 16 kHz). Once the
// cap is reached the recording no longer changes. Not thread-safe.
class RecordingAccumulator {
 public:
  static constexpr std::int64_t kDefaultCapSampleCount = 4'800'000;

  explicit RecordingAccumulator(double sampleRate = 16000, std::int64_t capSampleCount = kDefaultCapSampleCount);

  // Adds the chunk's samples up to the cap; true only for the call at which the cap is reached
  // (also when a chunk fills it exactly).
  bool append(const AudioChunk& chunk);

  double sampleRate() const { return sampleRate_; }
  std::int64_t capSampleCount() const { return capSampleCount_; }
  const std::vector<float>& samples() const { return samples_; }
  std::vector<float> takeSamples() { return std::move(samples_); }
  bool isCapped() const { return isCapped_; }

 private:
  double sampleRate_;
  std::int64_t capSampleCount_;
  std::vector<float> samples_;
  bool isCapped_ = false;
};

}  // namespace murmly

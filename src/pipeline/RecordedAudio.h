#pragma once

#include <vector>

namespace murmly {

// The one sample rate the whole pipeline works at, in samples per second.
inline constexpr double kPipelineSampleRate = 16000;

// One finished recording: every kept sample, mono, and the rate they were taken at (16000 from
// every capture engine in the program).
struct RecordedAudio {
  std::vector<float> samples;
  double sampleRate = kPipelineSampleRate;

  bool operator==(const RecordedAudio&) const = default;
};

}  // namespace murmly

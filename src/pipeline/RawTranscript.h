#pragma once

#include <string>

namespace murmly {

// The result of one transcription.
struct RawTranscript {
  // The recognised words as the speech engine gave them.
  std::string text;
  // The speech engine's confidence.
  float confidence = 0;
  // Seconds of audio transcribed, without any leading pad.
  double audioDuration = 0;
  // Milliseconds the recognition took.
  double latencyMs = 0;

  bool operator==(const RawTranscript&) const = default;
};

}  // namespace murmly

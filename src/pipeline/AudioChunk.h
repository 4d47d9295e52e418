#pragma once

#include <vector>

namespace murmly {

// One piece of the live microphone stream: mono samples at 16 kHz (1600 per chunk while
// recording; the last chunk of a recording may be shorter) and their level from 0 to 1.
struct AudioChunk {
  std::vector<float> samples;
  float level = 0;

  bool operator==(const AudioChunk&) const = default;
};

}  // namespace murmly

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/LevelMeter.h"
#include "pipeline/AudioChunk.h"

namespace murmly {

// Cuts a stream of converted samples into chunks of `chunkSize` (1600 = 0.1 s at 16 kHz), each
// with its level. Samples that do not fill a chunk wait in the carry-over for the next call.
// Not thread-safe: the capture session calls it under its owner's lock.
class AudioChunker {
 public:
  explicit AudioChunker(std::int64_t chunkSize = 1600, LevelMeter levelMeter = {});

  // The chunks completed by `samples`, in order (possibly none).
  std::vector<AudioChunk> append(std::span<const float> samples);

  // The carry-over: always fewer than chunkSize() samples.
  const std::vector<float>& buffer() const { return buffer_; }
  // Hands the carry-over out and empties it.
  std::vector<float> takeBuffer();

  std::int64_t chunkSize() const { return chunkSize_; }
  const LevelMeter& levelMeter() const { return levelMeter_; }

 private:
  std::int64_t chunkSize_;
  LevelMeter levelMeter_;
  std::vector<float> buffer_;
};

}  // namespace murmly

/*
 * Copies chunks into one growing vector and cuts the last one at the cap.
 */
#include "audio/RecordingAccumulator.h"

namespace murmly {

RecordingAccumulator::RecordingAccumulator(double sampleRate, std::int64_t capSampleCount)
    : sampleRate_(sampleRate), capSampleCount_(capSampleCount) {}

bool RecordingAccumulator::append(const AudioChunk& chunk) {
  if (isCapped_) return false;
  const std::int64_t remaining = capSampleCount_ - static_cast<std::int64_t>(samples_.size());
  const auto count = static_cast<std::int64_t>(chunk.samples.size());
  // Strictly less: with 1600 samples of room, a chunk of 1600 goes on to the capping path below,
  // so an exact fill returns true at once.
  if (remaining > 0 && count < remaining) {
    samples_.insert(samples_.end(), chunk.samples.begin(), chunk.samples.end());
    return false;
  }
  if (remaining > 0) {
    samples_.insert(samples_.end(), chunk.samples.begin(), chunk.samples.begin() + remaining);
  }
  isCapped_ = true;
  return true;
}

}  // namespace murmly

/*
 * Feeds samples through a chunker and copies each completed chunk into a capped accumulator.
 * begin() creates both helpers, ingest() uses them, and finish() drains and destroys them, so
 * their presence is what marks a recording as running.
 */
#include "audio/CaptureSession.h"

#include <cmath>

namespace murmly {
namespace {
constexpr std::int64_t kChunkSize = 1600;
}

CaptureSession::CaptureSession(double sampleRate, double capDurationSeconds)
    : sampleRate_(sampleRate), capDuration_(capDurationSeconds) {}

void CaptureSession::begin() {
  chunker_.emplace(kChunkSize, LevelMeter{});
  // With the default settings the cap is 16000 × 300 = 4,800,000 samples.
  accumulator_.emplace(sampleRate_, static_cast<std::int64_t>(std::llround(sampleRate_ * capDuration_)));
  capReachedFired_ = false;
}

CaptureSession::IngestResult CaptureSession::ingest(std::span<const float> samples) {
  IngestResult result;
  if (!isAccumulating()) return result;
  result.chunks = chunker_->append(samples);
  if (result.chunks.empty()) return result;
  bool reached = false;
  // append() stands left of || so that it runs for every chunk; the other way round, chunks after
  // the cap report would be skipped.
  for (const AudioChunk& chunk : result.chunks) reached = accumulator_->append(chunk) || reached;
  if (reached && !capReachedFired_) {
    capReachedFired_ = true;
    result.capReached = true;
  }
  return result;
}

CaptureSession::FinishResult CaptureSession::finish(bool discard) {
  FinishResult result;
  result.recording.sampleRate = kPipelineSampleRate;
  if (!discard && isAccumulating()) {
    if (!chunker_->buffer().empty()) {
      AudioChunk last{chunker_->takeBuffer(), 0};
      // The level must be computed before the chunk is moved into the result.
      last.level = LevelMeter{}.level(last.samples);
      accumulator_->append(last);
      result.finalChunk = std::move(last);
    }
    result.recording.samples = accumulator_->takeSamples();
  }
  chunker_.reset();
  accumulator_.reset();
  capReachedFired_ = false;
  return result;
}

}  // namespace murmly

#pragma once

#include <optional>
#include <span>
#include <vector>

#include "audio/AudioChunker.h"
#include "audio/RecordingAccumulator.h"
#include "pipeline/AudioChunk.h"
#include "pipeline/RecordedAudio.h"

namespace murmly {

// The sample handling of one recording at a time: converted 16 kHz mono samples go in, level-
// metered chunks of 1600 come out, and at most 300 s are kept. Reused for every recording.
// Touches no clock, thread or audio system and locks nothing: its owner (the engine
// controller) calls it under its session lock.
class CaptureSession {
 public:
  struct IngestResult {
    std::vector<AudioChunk> chunks;
    // True for exactly one ingest per recording: the one at which the cap was reached.
    bool capReached = false;
  };
  struct FinishResult {
    RecordedAudio recording;
    // The carry-over, shorter than a chunk, when the recording was kept and had one.
    std::optional<AudioChunk> finalChunk;
  };

  explicit CaptureSession(double sampleRate = kPipelineSampleRate, double capDurationSeconds = 300);

  // Starts a recording afresh; whatever a previous one left behind is dropped.
  void begin();
  // Every chunk completed by `samples` (also after the cap, so the level keeps moving); nothing
  // while no recording accumulates.
  IngestResult ingest(std::span<const float> samples);
  // Ends the recording: its samples (none when discarding or not accumulating) and the final
  // short chunk.
  FinishResult finish(bool discard);

  bool isAccumulating() const { return chunker_.has_value() && accumulator_.has_value(); }
  double sampleRate() const { return sampleRate_; }
  double capDuration() const { return capDuration_; }

 private:
  double sampleRate_;
  double capDuration_;
  std::optional<AudioChunker> chunker_;
  std::optional<RecordingAccumulator> accumulator_;
  bool capReachedFired_ = false;
};

}  // namespace murmly

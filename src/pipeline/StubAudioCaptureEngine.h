#pragma once

#include "pipeline/AudioCapturing.h"

namespace murmly {

// A capture engine that records nothing: starting succeeds at once, stopping answers an empty
// recording at 16000 Hz, and the chunk stream delivers nothing (it finishes when the engine is
// destroyed, so a reader does not wait forever).
class StubAudioCaptureEngine final : public AudioCapturing {
 public:
  StubAudioCaptureEngine() = default;
  ~StubAudioCaptureEngine() override;
  StubAudioCaptureEngine(const StubAudioCaptureEngine&) = delete;
  StubAudioCaptureEngine& operator=(const StubAudioCaptureEngine&) = delete;

  AsyncStream<AudioChunk> chunks() const override { return chunks_; }
  const CapReachedHandler& onCapReached() const override { return onCapReached_; }
  void setOnCapReached(CapReachedHandler handler) override { onCapReached_ = std::move(handler); }
  const ErrorHandler& onError() const override { return onError_; }
  void setOnError(ErrorHandler handler) override { onError_ = std::move(handler); }

  Task<void> startRecording() override;
  RecordedAudio stopRecording() override;
  void cancelRecording() override {}
  void shutdown() override {}

 private:
  AsyncStream<AudioChunk> chunks_;
  CapReachedHandler onCapReached_;
  ErrorHandler onError_;
};

}  // namespace murmly

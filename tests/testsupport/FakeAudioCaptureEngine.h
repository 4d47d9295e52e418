#pragma once

#include <string>
#include <variant>
#include <vector>

#include "testsupport/ScriptedCalls.h"
#include "pipeline/AudioCapturing.h"

namespace murmly::testing {

// A capture engine whose starts, recordings and chunks the test scripts. It records the calls
// it receives, in order, as "start", "stop", "cancel" and "shutdown".
class FakeAudioCaptureEngine final : public AudioCapturing {
 public:
  FakeAudioCaptureEngine() = default;
  ~FakeAudioCaptureEngine() override { chunks_.finish(); }

  // What startRecording() does: answers at once unless the test holds or fails it.
  ScriptedCalls<std::monostate> starts;
  // What the next stopRecording() answers.
  RecordedAudio recording{std::vector<float>(8000, 0.25f), kPipelineSampleRate};
  std::vector<std::string> calls;

  // Delivers a chunk to the reader of chunks().
  void emit(AudioChunk chunk) { chunks_.yield(std::move(chunk)); }

  AsyncStream<AudioChunk> chunks() const override { return chunks_; }
  const CapReachedHandler& onCapReached() const override { return onCapReached_; }
  void setOnCapReached(CapReachedHandler handler) override { onCapReached_ = std::move(handler); }
  const ErrorHandler& onError() const override { return onError_; }
  void setOnError(ErrorHandler handler) override { onError_ = std::move(handler); }

  Task<void> startRecording() override {
    calls.emplace_back("start");
    co_await starts.call();
  }
  RecordedAudio stopRecording() override {
    calls.emplace_back("stop");
    return recording;
  }
  void cancelRecording() override { calls.emplace_back("cancel"); }
  void shutdown() override { calls.emplace_back("shutdown"); }

 private:
  AsyncStream<AudioChunk> chunks_;
  CapReachedHandler onCapReached_;
  ErrorHandler onError_;
};

}  // namespace murmly::testing

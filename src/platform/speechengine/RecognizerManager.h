#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/speechengine/DecoderState.h"
#include "platform/speechengine/ModelSet.h"
#include "support/AsyncStream.h"

namespace murmly {

// The recogniser's settings.
struct AsrConfig {
  double sampleRate = 16000;               // Hz; the only rate the model takes
  std::size_t maxSymbolsPerFrame = TdtDecoder::kDefaultMaxSymbolsPerFrame;  // tokens per frame
  std::size_t encoderHiddenSize = 1024;    // must match the model's d_model
  std::size_t parallelChunkConcurrency = 4;  // long-audio windows encoded at once
  bool streamingEnabled = true;            // long audio in windows (else one window)
  std::size_t streamingThresholdSamples = 480000;  // longer input goes in windows

  // Window layout of long audio, in samples. Chunk and left context are whole 1280-sample
  // encoder frames, so a chunk starts on a window frame.
  static constexpr std::size_t kLeftContextSamples = 160000;   // 10 s
  static constexpr std::size_t kChunkSamples = 160000;         // 10 s
  static constexpr std::size_t kRightContextSamples = 80000;   // 5 s; only the chunk start must fall on a frame
  static constexpr std::size_t kSamplesPerEncoderFrame = 1280;  // 8 mel frames of 160 samples
  static constexpr double kSecondsPerEncoderFrame = 0.08;
};

// What one transcription gives.
struct TranscriptionOutput {
  std::string text;          // as decoded; not trimmed
  float confidence = 0.0f;   // mean token probability, 0 when no token was emitted
  std::vector<std::size_t> tokens;
  std::vector<std::size_t> tokenFrames;        // global encoder frames
  std::vector<double> tokenTimestamps;         // seconds from the start (frame x 0.08)
  std::vector<float> tokenConfidences;
  double durationSeconds = 0;                  // of the input
  bool chunked = false;                        // whether the long-audio windows were used
};

// Share of the work done, 0..1, reported after each long-audio chunk.
using ProgressCallback = std::function<void(double)>;
// Asked between chunks; true stops the transcription with a CancellationError.
using CancelCheck = std::function<bool()>;

// Turns 16 kHz float samples into text with a loaded ModelSet.
//
// Threads: one transcription at a time per manager (calls are serialised by a mutex); the
// progress stream and release() may be called from any thread. Inside a long transcription up
// to parallelChunkConcurrency worker threads encode windows; callbacks run on the calling
// thread.
class RecognizerManager {
 public:
  explicit RecognizerManager(AsrConfig config = {});
  ~RecognizerManager();

  // Takes the model set; throws SpeechEngineError when it does not fit the configuration.
  void initialize(std::shared_ptr<const ModelSet> models);
  bool isAvailable() const;

  // Transcribes mono samples in [-1, 1] at the configured rate, continuing from `state` (a
  // fresh DecoderState for a new utterance). Throws SpeechEngineError when not initialised or
  // the state does not fit the model, CancellationError when `cancel` answers true.
  TranscriptionOutput transcribe(std::span<const float> samples, DecoderState& state,
                                 const ProgressCallback& progress = {},
                                 const CancelCheck& cancel = {});

  // A stream of the progress values of the transcription that is running or starts next;
  // it finishes when that transcription ends, either way.
  AsyncStream<double> progressStream();

  // Drops the model set; transcribe() fails afterwards until initialize() is called again.
  void release();

  const AsrConfig& config() const { return config_; }

 private:
  struct Window;
  struct Batch;
  void report(double fraction, const ProgressCallback& progress);
  void finishStreams();

  AsrConfig config_;
  mutable std::mutex mutex_;  // guards models_ and streams_
  std::shared_ptr<const ModelSet> models_;
  std::vector<AsyncStream<double>> streams_;
  std::mutex transcribing_;  // one transcription at a time
};

}  // namespace murmly

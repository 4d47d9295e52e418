#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/AudioEngineController.h"
#include "audio/AudioWarmupPolicy.h"
#include "audio/WarmupTimeline.h"
#include "pipeline/AudioCapturing.h"
#include "platform/audio/AudioSystem.h"
#include "support/UserDefaults.h"

namespace murmly {

// The defaults key of the chosen microphone: a device id from AudioInputDevice (absent or empty:
// the system's default input). Written by the settings window, read at every recording start.
inline constexpr const char* kAudioInputDeviceUIDKey = "audio.inputDeviceUID";

// What a capture engine is built from. The executors and the audio system must outlive it.
struct CaptureEnvironment {
  AudioSystem& audioSystem;
  // The main thread's executor: every operation and callback of the capture engine runs there.
  Executor& mainExecutor;
  UserDefaults& defaults;
  // Replaces the engine controller's own serial queue (tests).
  Executor* engineQueue = nullptr;
};

// The production capture engine: checks the microphone permission at every start, applies the
// chosen input device, drives the warm-up policy and carries out its effects through the engine
// controller, times every start, and hands out the audio as one endless chunk stream plus the
// samples of each finished recording. Main thread only (tap chunks are yielded from the tap
// thread, which the stream allows). Create with create(): callbacks hold it weakly.
class AVAudioEngineCapture final : public AudioCapturing, public std::enable_shared_from_this<AVAudioEngineCapture> {
 public:
  using WarmupTimelineHandler = std::function<void(const WarmupTimeline&)>;

  static std::shared_ptr<AVAudioEngineCapture> create(const CaptureEnvironment& environment);
  ~AVAudioEngineCapture() override;

  AsyncStream<AudioChunk> chunks() const override { return chunks_; }
  const CapReachedHandler& onCapReached() const override { return onCapReached_; }
  void setOnCapReached(CapReachedHandler handler) override { onCapReached_ = std::move(handler); }
  const ErrorHandler& onError() const override { return onError_; }
  void setOnError(ErrorHandler handler) override { onError_ = std::move(handler); }
  // Receives the timeline of every start that succeeded, on the main thread.
  void setOnWarmupTimeline(WarmupTimelineHandler handler) { onWarmupTimeline_ = std::move(handler); }

  Task<void> startRecording() override;
  RecordedAudio stopRecording() override;
  void cancelRecording() override;
  void shutdown() override;

  const AudioWarmupPolicy& policy() const { return policy_; }
  // Whether a recording's samples are being kept now.
  bool isAccumulating() const { return controller_->isAccumulating(); }

 private:
  explicit AVAudioEngineCapture(const CaptureEnvironment& environment);
  void wireController();
  void handle(const AudioWarmupPolicy::Event& event);
  void perform(const std::vector<AudioWarmupPolicy::Effect>& effects);
  void perform(const AudioWarmupPolicy::Effect& effect);
  Task<void> ensureMicrophonePermission();
  Task<void> runStart(std::shared_ptr<WarmupProfiler> profiler);
  void recoverFromFailedStart(std::uint64_t generation);
  void forgetMissingEngine();

  AudioSystem& system_;
  Executor& main_;
  UserDefaults& defaults_;
  CapReachedHandler onCapReached_;
  ErrorHandler onError_;
  WarmupTimelineHandler onWarmupTimeline_;
  AsyncStream<AudioChunk> chunks_;
  std::shared_ptr<AudioEngineController> controller_;
  AudioWarmupPolicy policy_;
  std::optional<std::string> requestedInputUID_;
  std::optional<RecordedAudio> lastRecording_;
};

}  // namespace murmly

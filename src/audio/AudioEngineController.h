#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/CaptureSession.h"
#include "audio/WarmupProfiler.h"
#include "pipeline/AudioChunk.h"
#include "pipeline/RecordedAudio.h"
#include "platform/audio/AudioSystem.h"
#include "support/SerialQueue.h"
#include "support/Task.h"

namespace murmly {

// Owns the audio engine and what runs beside it: the engine queue ("com.murmly.audio.engine")
// on which the engine is built, started, stopped and released; the capture session the tap
// feeds; and the generation counter by which engine work of a recording that already ended is
// recognised and dropped. Knows nothing of the warm-up policy: the capture engine decides.
//
// Threads: the capture engine calls it on the main thread; engine work runs on the engine
// queue; the tap block runs on the engine's delivery thread and calls onChunk and onCapReached
// there; onConfigurationChange runs on whatever thread noticed the change. The session lock and
// the generation lock are never held together, nor while a callback runs.
//
// Create with std::make_shared (prepare() and startIO() keep it alive while they wait). Dropping
// the last reference closes the gates below and waits for a running job or callback, so the
// controller always ends on the thread that let it go.
class AudioEngineController : public std::enable_shared_from_this<AudioEngineController> {
 public:
  // `engineQueue` replaces the controller's own serial queue (tests pass a ManualExecutor);
  // it must outlive the controller.
  explicit AudioEngineController(AudioSystem& system, Executor* engineQueue = nullptr);
  ~AudioEngineController();
  AudioEngineController(const AudioEngineController&) = delete;
  AudioEngineController& operator=(const AudioEngineController&) = delete;

  // Set once, before any other use.
  std::function<void(AudioChunk)> onChunk;
  std::function<void()> onCapReached;
  std::function<void()> onConfigurationChange;

  // Main thread.
  std::uint64_t generation() const;
  void beginAccumulating();
  RecordedAudio endAccumulating(bool discard);
  // Whether the capture session keeps samples now. Any thread.
  bool isAccumulating() const;
  // Both bump the generation at once, then queue their work behind whatever start is queued.
  void stopIO();
  void teardown();

  // Builds and prepares an engine for `inputDeviceUID` (empty: the default input) unless the
  // generation moved on or an engine exists. Answers whether an engine exists afterwards.
  // Fails with MurmlyError (generic).
  Task<bool> prepare(std::uint64_t generation, std::string inputDeviceUID, std::shared_ptr<WarmupProfiler> profiler);
  // Starts the engine's input unless the generation moved on or it already runs. A current
  // start that finds no engine fails instead of starting nothing. Fails with MurmlyError.
  Task<void> startIO(std::uint64_t generation, std::shared_ptr<WarmupProfiler> profiler);

  Executor& engineQueue() { return *queue_; }

 private:
  // Runs `body` on the engine queue for an awaiting task, recording the hop as startHop.
  Task<void> onEngineQueue(std::shared_ptr<WarmupProfiler> profiler, std::function<void()> body);
  void prepareOnQueue(std::uint64_t generation, const std::string& inputDeviceUID, WarmupProfiler& profiler);
  void startOnQueue(std::uint64_t generation, WarmupProfiler& profiler);
  void stopOnQueue();
  void teardownOnQueue();
  void handleTapBuffer(const AudioBufferView& buffer, AudioConverter& converter, std::vector<float>& scratch);
  void handleConfigurationChangeNotification();
  bool isCurrent(std::uint64_t generation) const { return this->generation() == generation; }

  // The tap, the configuration-change handler and the engine-queue jobs reach the controller
  // through gates rather than weak references: a reference locked on another thread could be
  // the last one, and the destructor would then run there — after the owner let go and perhaps
  // destroyed the audio system this controller borrows — instead of on the owner's thread. The
  // destructor closes the gates first; a callback or job running meanwhile finishes before it
  // does. Jobs have a gate of their own: one stopping the engine may wait for the tap thread,
  // which must still be able to pass its gate.
  struct CallbackGate {
    std::mutex mutex;
    AudioEngineController* target = nullptr;
  };
  // Runs `body` with the controller if it still exists; any thread, without allocating (the
  // tap runs on the audio thread).
  template <typename Body>
  static void throughGate(CallbackGate& gate, Body&& body) {
    std::lock_guard lock(gate.mutex);
    if (gate.target) body(*gate.target);
  }

  AudioSystem& system_;
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  std::shared_ptr<CallbackGate> jobGate_ = std::make_shared<CallbackGate>();
  std::unique_ptr<SerialQueue> ownQueue_;
  Executor* queue_;

  mutable std::mutex sessionLock_;
  CaptureSession session_;

  // Engine queue only.
  std::unique_ptr<AudioEngine> engine_;
  bool isIORunning_ = false;
  // Written on the engine queue, read by prepare()'s caller after the hop returns.
  std::atomic<bool> hasEngine_{false};

  mutable std::mutex generationLock_;
  std::uint64_t generation_ = 0;
};

}  // namespace murmly

/*
 * Runs microphone capture by posting engine work to a serial queue, while the tap sends each
 * buffer through the converter into the capture session and out again as chunks. prepare() has to
 * succeed before startIO(), which throws when it is current and finds no engine. Both carry the
 * generation their caller saw; stopIO() and teardown() raise it before posting, so a start left
 * over from an ended recording recognises itself as stale. The session is shared by the caller's
 * thread and the tap thread under its own lock, which is released before onChunk or onCapReached
 * runs.
 */
#include "audio/AudioEngineController.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/AudioInputDevice.h"
#include "audio/ErrorText.h"
#include "pipeline/MurmlyError.h"
#include "support/Logger.h"

namespace murmly {
namespace {

constexpr std::uint32_t kTapBufferFrames = 1600;
constexpr double kTargetRate = kPipelineSampleRate;

const Logger& log() { return appLogger("audiocapture"); }

}  // namespace

AudioEngineController::AudioEngineController(AudioSystem& system, Executor* engineQueue) : system_(system) {
  // The gates hold a plain pointer, so it is set before a job or tap can exist and cleared in the
  // destructor under the same mutex.
  gate_->target = this;
  jobGate_->target = this;
  if (engineQueue) {
    queue_ = engineQueue;
  } else {
    ownQueue_ = std::make_unique<SerialQueue>("com.murmly.audio.engine", QueuePriority::userInitiated);
    queue_ = ownQueue_.get();
  }
}

AudioEngineController::~AudioEngineController() {
  // Taking each mutex waits for a body already inside that gate. The two are never held together,
  // so a job that is stopping the engine does not block the tap through this loop.
  for (CallbackGate* gate : {gate_.get(), jobGate_.get()}) {
    std::lock_guard lock(gate->mutex);
    gate->target = nullptr;
  }
  // Jobs still queued find the controller gone. An owner letting go from a job on the engine
  // queue itself cannot join that thread: the queue is then finished and joined from a thread
  // of its own.
  if (ownQueue_ && ownQueue_->isCurrentThread()) {
    std::thread([queue = std::move(ownQueue_)]() mutable { queue.reset(); }).detach();
  }
  // Joined before the engine is touched, so no job of the own queue runs beside the lines below.
  // With a borrowed queue nothing is joined, and the closed job gate alone keeps later jobs out.
  ownQueue_.reset();
  // A teardown still queued can no longer pass its gate, so an engine that is left is released
  // here.
  if (engine_) {
    engine_->setConfigurationChangeHandler({});
    if (isIORunning_) engine_->stop();
    engine_->removeTap();
  }
}

std::uint64_t AudioEngineController::generation() const {
  std::lock_guard lock(generationLock_);
  return generation_;
}

void AudioEngineController::beginAccumulating() {
  std::lock_guard lock(sessionLock_);
  session_.begin();
}

bool AudioEngineController::isAccumulating() const {
  std::lock_guard lock(sessionLock_);
  return session_.isAccumulating();
}

RecordedAudio AudioEngineController::endAccumulating(bool discard) {
  CaptureSession::FinishResult result;
  {
    std::lock_guard lock(sessionLock_);
    result = session_.finish(discard);
  }
  // Called after the lock is released: a callback that asks isAccumulating() would otherwise lock
  // the same non-recursive mutex twice. This chunk arrives on the caller's thread, not on the
  // tap's.
  if (result.finalChunk && onChunk) onChunk(*result.finalChunk);
  const auto count = static_cast<long>(result.recording.samples.size());
  const double rate = result.recording.sampleRate;
  // A rate of 0 gives 0 seconds instead of a division by zero; 24000 samples at 16000 Hz give 1.5.
  const double seconds = rate > 0 ? static_cast<double>(count) / rate : 0;
  log().info("Audio session ended: %{public}ld samples, %{public}fs%s", count, seconds, discard ? " (discarded)" : "");
  return std::move(result.recording);
}

void AudioEngineController::stopIO() {
  {
    std::lock_guard lock(generationLock_);
    // Raised on the caller's thread, not in the job: a start queued with generation 4 then finds 5
    // and gives up, although it runs before the stop posted behind it.
    ++generation_;
  }
  queue_->post([gate = jobGate_] { throughGate(*gate, [](AudioEngineController& self) { self.stopOnQueue(); }); });
}

void AudioEngineController::teardown() {
  {
    std::lock_guard lock(generationLock_);
    ++generation_;
  }
  queue_->post([gate = jobGate_] { throughGate(*gate, [](AudioEngineController& self) { self.teardownOnQueue(); }); });
}

// Suspends the awaiting task until the job has run. The job catches whatever `body` throws and
// resumes the task with it, so the failure surfaces at the caller's co_await and not on the
// queue's thread.
Task<void> AudioEngineController::onEngineQueue(std::shared_ptr<WarmupProfiler> profiler, std::function<void()> body) {
  // Taken before posting, so the startHop time includes the wait behind earlier jobs.
  const std::uint64_t scheduled = monotonicNanoseconds();
  Executor* queue = queue_;
  auto start = [queue, scheduled, profiler, body](Continuation<void> continuation) {
    queue->post([scheduled, profiler, body, continuation] {
      profiler->record(WarmupStep::startHop, scheduled);
      try {
        body();
        continuation.resume();
      } catch (...) {
        continuation.resumeThrowing(std::current_exception());
      }
    });
  };
  co_await withContinuation<void>(start);
}

Task<bool> AudioEngineController::prepare(std::uint64_t generation, std::string inputDeviceUID,
                                          std::shared_ptr<WarmupProfiler> profiler) {
  auto self = shared_from_this();  // kept by this task on the caller's side only
  // A plain pointer is enough: the posted job holds the shared profiler for as long as `body` can
  // use it.
  WarmupProfiler* timing = profiler.get();
  auto body = [gate = jobGate_, generation, inputDeviceUID, timing] {
    throughGate(*gate, [&](AudioEngineController& controller) { controller.prepareOnQueue(generation, inputDeviceUID, *timing); });
  };
  co_await onEngineQueue(profiler, body);
  co_return hasEngine_.load(std::memory_order_acquire);
}

Task<void> AudioEngineController::startIO(std::uint64_t generation, std::shared_ptr<WarmupProfiler> profiler) {
  auto self = shared_from_this();
  WarmupProfiler* timing = profiler.get();
  auto body = [gate = jobGate_, generation, timing] {
    throughGate(*gate, [&](AudioEngineController& controller) { controller.startOnQueue(generation, *timing); });
  };
  co_await onEngineQueue(profiler, body);
}

void AudioEngineController::prepareOnQueue(std::uint64_t generation, const std::string& inputDeviceUID,
                                           WarmupProfiler& profiler) {
  // An existing engine is kept even when `inputDeviceUID` differs, so changing the microphone
  // needs a teardown() first.
  if (!isCurrent(generation) || engine_) return;
  // Stays local until every step has succeeded. A throw on the way destroys it and leaves engine_
  // null, so a later prepare() can try again.
  std::unique_ptr<AudioEngine> engine =
      profiler.measure(WarmupStep::engineAllocation, [this] { return system_.makeEngine(); });
  if (!engine) throw MurmlyError::generic("Could not create the audio engine");

  // A chosen microphone that is missing or refused is an error; there is no fallback to the
  // default input.
  if (!inputDeviceUID.empty()) {
    const auto devices = AudioInputDevice::availableDevices(system_);
    const auto match = std::find_if(devices.begin(), devices.end(),
                                    [&](const AudioInputDevice& device) { return device.id == inputDeviceUID; });
    if (match == devices.end()) {
      throw MurmlyError::generic("Selected microphone is disconnected. Choose another microphone in Settings.");
    }
    if (!engine->hasInputUnit()) throw MurmlyError::generic("Could not select the microphone");
    if (engine->selectInputDevice(match->deviceID) != 0) {
      throw MurmlyError::generic("Could not select the microphone. Choose another microphone in Settings.");
    }
  }

  // Read after the device is selected, because the converter is built for exactly this format.
  const AudioStreamFormat format = profiler.measure(WarmupStep::inputNodeAccess, [&] { return engine->inputFormat(); });

  std::shared_ptr<AudioConverter> converter = profiler.measure(WarmupStep::converterBuild, [&] {
    std::shared_ptr<AudioConverter> built;
    // A rate of 0 skips the factory and ends in the same error as a factory that returns null.
    if (format.sampleRate > 0) built = system_.makeConverter(format);
    if (!built) throw MurmlyError::generic("Could not build a 16 kHz mono converter for the input device");
    return built;
  });

  profiler.measure(WarmupStep::tapInstall, [&] {
    // The tap reaches the controller through the gate and holds the converter; its scratch buffer is
    // reused from one buffer to the next, so a steady stream allocates only its chunks.
    auto scratch = std::make_shared<std::vector<float>>();
    engine->installTap(kTapBufferFrames, [gate = gate_, converter, scratch](const AudioBufferView& buffer) {
      throughGate(*gate, [&](AudioEngineController& self) { self.handleTapBuffer(buffer, *converter, *scratch); });
    });
    engine->setConfigurationChangeHandler([gate = gate_] {
      throughGate(*gate, [](AudioEngineController& self) { self.handleConfigurationChangeNotification(); });
    });
  });

  try {
    profiler.measure(WarmupStep::enginePrepare, [&] { engine->prepare(); });
  } catch (...) {
    // Handler and tap are detached before unwinding destroys the local engine.
    engine->setConfigurationChangeHandler({});
    engine->removeTap();
    try {
      // Throws the current exception again to sort it by type: a MurmlyError passes unchanged,
      // another std::exception is wrapped with its text.
      throw;
    } catch (const MurmlyError&) {
      throw;
    } catch (const std::exception& error) {
      throw MurmlyError::generic("Could not prepare the audio engine: " + errorText(error));
    }
  }

  engine_ = std::move(engine);
  // The release store pairs with the acquire load in prepare().
  hasEngine_.store(true, std::memory_order_release);
  log().info("Audio engine prepared (target: %{public}f Hz mono)", kTargetRate);
}

void AudioEngineController::startOnQueue(std::uint64_t generation, WarmupProfiler& profiler) {
  if (!isCurrent(generation)) {
    log().info("Abandoning an audio start: the session it belonged to already ended");
    return;
  }
  if (isIORunning_) return;
  if (!engine_) {
    // A start that is still current but finds no engine would record nothing and report
    // success; fail it so the capture engine rebuilds the engine at the next start.
    throw MurmlyError::generic("Audio engine failed to start: no audio engine is built");
  }
  try {
    profiler.measure(WarmupStep::engineStart, [&] { engine_->start(); });
  } catch (const std::exception& error) {
    throw MurmlyError::generic("Audio engine failed to start: " + errorText(error));
  }
  // Set only once start() has returned, so after a failed start stopOnQueue() has nothing to stop.
  isIORunning_ = true;
  log().info("Audio capture started");
  // stopIO() may have raised the generation while start() was blocking. Stopping here ends the
  // input at once, and the stop job still queued then finds isIORunning_ false and returns.
  if (!isCurrent(generation)) {
    log().info("Stopping audio IO immediately: the session ended while the engine was starting");
    stopOnQueue();
  }
}

void AudioEngineController::stopOnQueue() {
  if (!engine_ || !isIORunning_) return;
  engine_->stop();
  isIORunning_ = false;
  log().info("Audio IO stopped");
}

// Stops the input before removing the tap and destroying the engine. Harmless when repeated, or
// after a stopIO() that already ran.
void AudioEngineController::teardownOnQueue() {
  if (!engine_) return;
  stopOnQueue();
  engine_->setConfigurationChangeHandler({});
  engine_->removeTap();
  engine_.reset();
  hasEngine_.store(false, std::memory_order_release);
  log().info("Audio engine released");
}

void AudioEngineController::handleTapBuffer(const AudioBufferView& buffer, AudioConverter& converter,
                                            std::vector<float>& scratch) {
  {
    // This first look only saves converting audio nobody keeps. The lock is dropped during the
    // conversion, so the main thread never waits for it.
    std::lock_guard lock(sessionLock_);
    if (!session_.isAccumulating()) return;
  }
  // A buffer without a usable rate would make the output size below infinite or NaN, and
  // turning that into a frame count is undefined: drop it.
  const double rate = buffer.format.sampleRate;
  // Written as a negation so that NaN, which fails every comparison, is dropped too.
  if (!(rate > 0) || !std::isfinite(rate)) return;
  // 1600 frames at 48000 Hz become 533.3 at 16 kHz, rounded up to 534; with the 16 spare samples,
  // 550 are reserved.
  const double capacity = std::ceil(kTargetRate / rate * static_cast<double>(buffer.frameCount));
  // Leaves room for adding 16 within 32 bits, and also rejects the infinity a tiny rate can
  // produce.
  if (!(capacity < static_cast<double>(std::numeric_limits<std::uint32_t>::max() - 16))) return;
  scratch.clear();
  scratch.reserve(static_cast<std::uint32_t>(capacity) + 16);
  try {
    converter.convert(buffer, scratch);
  } catch (const std::exception& error) {
    // Only this buffer is lost; the session goes on with the next one.
    log().error("Audio conversion failed: %{public}s", errorText(error));
    return;
  }
  if (scratch.empty()) return;
  CaptureSession::IngestResult result;
  {
    std::lock_guard lock(sessionLock_);
    result = session_.ingest(scratch);
  }
  if (onChunk) {
    for (AudioChunk& chunk : result.chunks) onChunk(std::move(chunk));
  }
  // Comes after the chunks, so the receiver already has the audio up to the cap.
  if (result.capReached && onCapReached) onCapReached();
}

void AudioEngineController::handleConfigurationChangeNotification() {
  log().info("Audio engine configuration changed");
  if (onConfigurationChange) onConfigurationChange();
}

}  // namespace murmly

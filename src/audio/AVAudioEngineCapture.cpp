/*
 * Records from the microphone by feeding events to a warm-up policy and carrying out the effects
 * it answers through an engine controller. Starting is a coroutine that suspends, while stop,
 * cancel and shutdown run straight through, so they can overtake a start; comparing the
 * controller's generation before and after the engine steps tells the start that this happened.
 * Finished samples pass from the endAccumulating effect through lastRecording_ to stopRecording().
 * Chunks take a separate path, from the controller's callback into the shared stream.
 */
#include "audio/AVAudioEngineCapture.h"

#include "support/Logger.h"

namespace murmly {
namespace {

using Effect = AudioWarmupPolicy::Effect;
using Event = AudioWarmupPolicy::Event;

const Logger& log() { return appLogger("audiocapture"); }

}  // namespace

// Wiring is a second step because weak_from_this() yields nothing until a shared_ptr owns the
// object, which is not yet so in the constructor.
std::shared_ptr<AVAudioEngineCapture> AVAudioEngineCapture::create(const CaptureEnvironment& environment) {
  std::shared_ptr<AVAudioEngineCapture> capture(new AVAudioEngineCapture(environment));
  capture->wireController();
  return capture;
}

AVAudioEngineCapture::AVAudioEngineCapture(const CaptureEnvironment& environment)
    : system_(environment.audioSystem),
      main_(environment.mainExecutor),
      defaults_(environment.defaults),
      controller_(std::make_shared<AudioEngineController>(environment.audioSystem, environment.engineQueue)),
      policy_(AudioWarmupPolicy::State::cold,
              environment.audioSystem.authorizationStatus() == MicrophoneAuthorization::authorized) {}

AVAudioEngineCapture::~AVAudioEngineCapture() {
  // The stream lasts as long as the engine: a reader waiting on it ends instead of hanging.
  chunks_.finish();
}

void AVAudioEngineCapture::wireController() {
  std::weak_ptr<AVAudioEngineCapture> weak = weak_from_this();
  // The stream is shared, not the capture engine: a chunk arriving during destruction is
  // simply dropped with the stream.
  AsyncStream<AudioChunk> stream = chunks_;
  controller_->onChunk = [stream](AudioChunk chunk) { stream.yield(std::move(chunk)); };
  Executor* main = &main_;
  controller_->onCapReached = [weak, main] {
    // The weak pointer is locked inside the posted task, not before posting, since the capture
    // engine may be destroyed while the task waits its turn.
    main->post([weak] {
      auto self = weak.lock();
      if (self && self->onCapReached_) self->onCapReached_();
    });
  };
  controller_->onConfigurationChange = [weak, main] {
    main->post([weak] {
      if (auto self = weak.lock()) self->handle(Event::configurationChanged());
    });
  };
}

// Each event goes to the policy first and its effects are carried out at once, in the order the
// policy lists them.
void AVAudioEngineCapture::handle(const Event& event) { perform(policy_.handle(event)); }

void AVAudioEngineCapture::perform(const std::vector<Effect>& effects) {
  for (const Effect& effect : effects) perform(effect);
}

void AVAudioEngineCapture::perform(const Effect& effect) {
  switch (effect.kind()) {
    // This assigns lastRecording_ for discarded recordings too, which is why cancelRecording() and
    // shutdown() clear it afterwards.
    case Effect::Kind::endAccumulating: lastRecording_ = controller_->endAccumulating(effect.discard()); break;
    case Effect::Kind::reportError:
      if (onError_) onError_(effect.error());
      break;
    case Effect::Kind::logSilently: log().info("%{public}s", effect.text()); break;
    // These two must be awaited, which this plain function cannot do.
    case Effect::Kind::prepare:
    case Effect::Kind::startIO: break;  // carried out, and awaited, by startRecording()
    case Effect::Kind::stopIO: controller_->stopIO(); break;
    case Effect::Kind::beginAccumulating: controller_->beginAccumulating(); break;
    case Effect::Kind::teardown: controller_->teardown(); break;
  }
}

// Returns normally only when access is granted; every other outcome throws microphoneDenied, so
// startRecording() ends before the policy has seen an event.
Task<void> AVAudioEngineCapture::ensureMicrophonePermission() {
  switch (system_.authorizationStatus()) {
    case MicrophoneAuthorization::denied:
    case MicrophoneAuthorization::restricted:
      log().notice("Microphone access is denied/restricted; not prompting again");
      throw MurmlyError::microphoneDenied();
    case MicrophoneAuthorization::notDetermined: {
      AudioSystem* system = &system_;
      auto ask = [system](Continuation<bool> continuation) {
        system->requestAccess([continuation](bool granted) { continuation.resume(granted); });
      };
      // Suspends until the access request is answered. The callback holds the continuation and not
      // this object.
      const bool granted = co_await withContinuation<bool>(ask);
      if (!granted) {
        log().notice("Microphone access declined at the just-in-time prompt");
        throw MurmlyError::microphoneDenied();
      }
      co_return;
    }
    case MicrophoneAuthorization::authorized: co_return;
  }
  // Reached only for a status outside the enumerators, which counts as denied.
  throw MurmlyError::microphoneDenied();
}

Task<void> AVAudioEngineCapture::startRecording() {
  // Keeps the object alive across the suspension points of this coroutine and of runStart(), which
  // it awaits; otherwise dropping the last outside reference during a start would leave both using
  // destroyed members.
  auto self = shared_from_this();
  auto profiler = std::make_shared<WarmupProfiler>();
  co_await profiler->measureAsync(WarmupStep::permissionCheck, ensureMicrophonePermission());
  co_await runStart(profiler);
}

Task<void> AVAudioEngineCapture::runStart(std::shared_ptr<WarmupProfiler> profiler) {
  // The permission check has just passed, but the policy may still hold the refusal it was
  // constructed with.
  handle(Event::authorizationChanged(true));

  const std::string chosen = defaults_.stringForKey(kAudioInputDeviceUIDKey).value_or("");
  // An unset requestedInputUID_ differs from every choice, so the first start reports a change
  // even for the default input "". A second start with "" skips this, and switching to another id
  // reports a change again.
  if (!requestedInputUID_ || *requestedInputUID_ != chosen) {
    handle(Event::configurationChanged());
    requestedInputUID_ = chosen;
  }

  // Read after the device change is handled and before the first engine step, so that a later
  // difference points to something that overtook this start.
  const std::uint64_t generation = controller_->generation();
  // The policy is asked directly instead of through handle(), because perform() would skip the
  // prepare and startIO effects that this loop awaits.
  const std::vector<Effect> effects = policy_.handle(Event::beginRecording());
  bool prepareLeftNoEngine = false;
  try {
    for (const Effect& effect : effects) {
      switch (effect.kind()) {
        case Effect::Kind::prepare: {
          const bool built = co_await controller_->prepare(generation, requestedInputUID_.value_or(""), profiler);
          prepareLeftNoEngine = !built;
          break;
        }
        case Effect::Kind::startIO: co_await controller_->startIO(generation, profiler); break;
        case Effect::Kind::beginAccumulating:
          // A stop or cancel that overtook this start has already ended its recording; beginning
          // one now would leave the session accumulating into the next recording.
          if (controller_->generation() == generation) perform(effect);
          break;
        default: perform(effect); break;
      }
    }
  } catch (...) {
    // Policy and controller are brought back in step before the exception reaches the caller, who
    // may start again at once.
    recoverFromFailedStart(generation);
    throw;
  }
  // An overtaken start can also end without an exception. If its prepare left no engine, the
  // policy must not go on counting one as built.
  if (controller_->generation() != generation && prepareLeftNoEngine) forgetMissingEngine();

  profiler->finish();
  const WarmupTimeline timeline = profiler->timeline();
  appLogger("warmup").info("Warm-up: %{public}s", timeline.summary());
  if (onWarmupTimeline_) onWarmupTimeline_(timeline);
}

void AVAudioEngineCapture::recoverFromFailedStart(std::uint64_t generation) {
  // An equal generation means this start still owns the recording, so it must end it itself: the
  // recording is discarded first, then the configuration is declared changed, as for a new input
  // device.
  if (controller_->generation() == generation) {
    handle(Event::discardRecording());
    handle(Event::configurationChanged());
    return;
  }
  // A stop or cancel has already ended the recording; what is left is an engine the policy may
  // count as built although the start failed before building or starting it.
  forgetMissingEngine();
}

void AVAudioEngineCapture::forgetMissingEngine() {
  // Only an idle policy is reset: a newer start that already began recording finds the missing
  // engine itself (its start fails and recovers).
  if (policy_.state() != AudioWarmupPolicy::State::prepared) return;
  // The controller is torn down and the policy replaced by a cold one together, so that neither
  // believes in an engine the other lacks. The authorization already learned is carried over.
  controller_->teardown();
  policy_ = AudioWarmupPolicy(AudioWarmupPolicy::State::cold, policy_.isAuthorized());
  log().info("The audio engine of an abandoned start is released; the next start builds a new one");
}

RecordedAudio AVAudioEngineCapture::stopRecording() {
  handle(Event::endRecording());
  // The exchange empties lastRecording_, so a recording is handed out once. A stop with nothing
  // recorded answers no samples at the pipeline's sample rate.
  std::optional<RecordedAudio> recording = std::exchange(lastRecording_, std::nullopt);
  return recording ? std::move(*recording) : RecordedAudio{{}, kPipelineSampleRate};
}

void AVAudioEngineCapture::cancelRecording() {
  handle(Event::discardRecording());
  // Without this the discarded result would stay behind for a later stopRecording() to pick up.
  lastRecording_.reset();
}

void AVAudioEngineCapture::shutdown() {
  handle(Event::shutdown());
  lastRecording_.reset();
}

}  // namespace murmly

/*
 * Keeps at most one recogniser and runs each public operation under one async lock held to its
 * end. The public methods take the lock and then call the private steps, which expect it to be
 * held and never take it themselves. A null recogniser means nothing is loaded, and any path that
 * needs one loads it first. The first-inference flag belongs to the loaded recogniser, so it is
 * cleared wherever that recogniser is dropped.
 */
#include "speech/ParakeetTranscriber.h"

#include "pipeline/MurmlyError.h"
#include "pipeline/TranscriptionSamples.h"
#include "support/Logger.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

const Logger& log() { return appLogger("asr"); }

double millisecondsSince(TimePoint start) { return toMilliseconds(SteadyClock::shared().now() - start); }

// Reads the engine's progress of a long transcription into the debug log until the stream
// ends or the reader is cancelled.
Task<void> readLongFormProgress(AsyncStream<double> stream) {
  for (;;) {
    auto value = co_await stream.next();
    if (!value) co_return;
    log().debug("Long-form transcription progress: %{public}f", *value);
  }
}

}  // namespace

ParakeetTranscriber::ParakeetTranscriber(std::shared_ptr<RecognitionEngine> engine, TranscriptionSettings settings,
                                         SpeechModelDescriptor descriptor,
                                         std::function<std::filesystem::path(const SpeechModelDescriptor&)> modelFolder)
    : engine_(std::move(engine)),
      settings_(settings),
      descriptor_(std::move(descriptor)),
      modelFolder_(std::move(modelFolder)) {}

// At 16,000 samples a second the streaming threshold of 480,000 is 30 seconds of audio.
AsrConfig ParakeetTranscriber::recognizerConfiguration() {
  AsrConfig config;
  config.sampleRate = 16000;
  config.encoderHiddenSize = 1024;
  config.parallelChunkConcurrency = 4;
  config.streamingEnabled = true;
  config.streamingThresholdSamples = 480000;
  return config;
}

Task<void> ParakeetTranscriber::prepare() {
  auto lock = co_await operations_.lock();
  co_await prepareLocked();
}

// Needs operations_ held. Does nothing when a recogniser is there, so each operation may call it
// first at no cost.
Task<void> ParakeetTranscriber::prepareLocked() {
  if (recognizer_) co_return;
  const auto start = SteadyClock::shared().now();
  std::shared_ptr<RecognitionEngine::Recognizer> recognizer;
  double weightsMs = 0;
  TimePoint afterLoad;
  std::exception_ptr failure;
  try {
    auto models = co_await engine_->load(descriptor_);
    afterLoad = SteadyClock::shared().now();
    weightsMs = toMilliseconds(afterLoad - start);
    recognizer = co_await engine_->makeRecognizer(recognizerConfiguration(), std::move(models));
  } catch (...) {
    // Both steps share this handler, so a failed load and a failed initialisation are logged and
    // reported as the same error.
    failure = std::current_exception();
  }
  if (failure) {
    const auto description = localizedDescription(failure);
    const auto folder = modelFolder_ ? modelFolder_(descriptor_).string() : std::string();
    log().error("Speech model %{public}s failed to load from %{public}s: %{public}s", descriptor_.displayName, folder,
                description);
    throw MurmlyError::speechModelUnavailable(description);
  }
  // Set only after both steps succeeded: a failed load leaves it null, and the next operation
  // tries again.
  recognizer_ = std::move(recognizer);
  log().info("Speech model loaded: weights %{public}f ms, manager %{public}f ms, cold load total %{public}f ms",
             weightsMs, millisecondsSince(afterLoad), millisecondsSince(start));
}

Task<void> ParakeetTranscriber::runFirstInferenceIfNeeded() {
  if (didFirstInference_) co_return;
  // One second of silence at 16 kHz. It takes the same path as real audio, which also sets
  // didFirstInference_, and its transcript is dropped.
  co_await transcribeLocked(std::vector<float>(16000, 0.0f), 16000);
}

Task<void> ParakeetTranscriber::warmUp() {
  auto lock = co_await operations_.lock();
  co_await prepareLocked();
  co_await runFirstInferenceIfNeeded();
}

Task<void> ParakeetTranscriber::activate(SpeechModelDescriptor model) {
  auto lock = co_await operations_.lock();
  if (model.id != descriptor_.id) {
    // The old recogniser is taken out and the descriptor and flag change before the first await,
    // so a failure further on can't leave the old recogniser paired with the new descriptor. It is
    // released before the new model loads, so this class does not hold two at once.
    auto previous = std::exchange(recognizer_, nullptr);
    descriptor_ = std::move(model);
    didFirstInference_ = false;
    log().info("Activating speech model %{public}s", descriptor_.displayName);
    if (previous) co_await previous->release();
  }
  // Runs for an unchanged id too: activating the current model loads it if it was unloaded and
  // otherwise changes nothing.
  co_await prepareLocked();
  co_await runFirstInferenceIfNeeded();
}

Task<void> ParakeetTranscriber::unload() {
  auto lock = co_await operations_.lock();
  if (!recognizer_) co_return;
  auto previous = std::exchange(recognizer_, nullptr);
  // The next load starts cold, so warm-up has to run its silent inference again.
  didFirstInference_ = false;
  co_await previous->release();
  log().info("Speech model %{public}s unloaded", descriptor_.displayName);
}

Task<RawTranscript> ParakeetTranscriber::transcribe(std::vector<float> samples, double sampleRate) {
  auto lock = co_await operations_.lock();
  auto transcript = co_await transcribeLocked(std::move(samples), sampleRate);
  co_return transcript;
}

Task<RawTranscript> ParakeetTranscriber::transcribeLocked(std::vector<float> samples, double sampleRate) {
  auto prepared = prepareTranscriptionSamples(std::move(samples), sampleRate, settings_.leadingPadSeconds, 0.3);
  co_await prepareLocked();
  auto recognizer = recognizer_;
  if (!recognizer) throw MurmlyError::transcriptionFailed("engine not prepared");
  // A fresh state for each call, so no context carries over from an earlier transcription.
  auto state = recognizer->makeDecoderState(2);

  Task<void> progressReader;
  // Counted on the prepared samples and before they are moved away below. 240,000 samples are 15
  // seconds, so exactly 15 seconds gets no reader. The stream is asked for before the
  // transcription starts, because it reports the one that runs or starts next.
  if (prepared.samples.size() > kLongFormSamples) {
    progressReader = launch(currentTaskExecutor(), readLongFormProgress(recognizer->progressStream()));
  }
  const bool wasFirst = !didFirstInference_;
  // Set before the await, so a first inference that fails counts as well and warm-up does not
  // repeat it.
  didFirstInference_ = true;

  SignpostInterval signpost(log(), "transcribe");
  const auto start = SteadyClock::shared().now();
  TranscriptionOutput output;
  std::exception_ptr failure;
  try {
    output = co_await recognizer->transcribe(std::move(prepared.samples), std::move(state));
  } catch (...) {
    // Kept rather than rethrown here, so the signpost is closed and the progress reader cancelled
    // on failure as on success.
    failure = std::current_exception();
  }
  const double elapsedMs = millisecondsSince(start);
  signpost.end();
  progressReader.cancel();
  if (failure) {
    const auto description = localizedDescription(failure);
    log().error("Transcription failed: %{public}s", description);
    throw MurmlyError::transcriptionFailed(description);
  }
  log().info("Transcribed %{public}fs in %{public}f ms%{public}s, confidence %{public}f, %{public}ld chars",
             prepared.durationSeconds, elapsedMs, std::string(wasFirst ? " (FIRST inference after load)" : ""),
             static_cast<double>(output.confidence), static_cast<long>(graphemeCount(output.text)));
  // The text is moved out only now, after the log line has counted its characters.
  co_return RawTranscript{std::move(output.text), output.confidence, prepared.durationSeconds, elapsedMs};
}

}  // namespace murmly

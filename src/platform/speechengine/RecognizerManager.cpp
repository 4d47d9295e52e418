/*
 * Turns audio samples into tokens, text and confidences by running the mel front end, the encoder
 * and the joint's projection on each window, then decoding the projected frames in time order.
 * Short input takes one pass on the calling thread; longer input is cut into overlapping windows
 * that worker threads encode in batches, while the calling thread decodes the finished batch. The
 * decoder state and the token list run through all windows, so decoding must stay serial and in
 * chunk order. A model set has to be accepted by initialize() before transcribe() can run.
 */
#include "platform/speechengine/RecognizerManager.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "platform/speechengine/SpeechEngineError.h"
#include "support/Error.h"

namespace murmly {

namespace {
// Serves both as the number of frames kept from each window but the last and as the step between
// chunks' global frame numbers. The two must agree, or token times would drift from chunk to
// chunk.
constexpr std::size_t kFramesPerChunk =
    AsrConfig::kChunkSamples / AsrConfig::kSamplesPerEncoderFrame;  // 125
// Window offsets are found by integer division; a remainder here would be dropped silently and
// shift the kept frames against the audio.
static_assert(AsrConfig::kChunkSamples % AsrConfig::kSamplesPerEncoderFrame == 0);
static_assert(AsrConfig::kLeftContextSamples % AsrConfig::kSamplesPerEncoderFrame == 0);
}  // namespace

// One window's contribution: the chunk's encoder frames, already projected for the joint.
struct RecognizerManager::Window {
  std::vector<float> projected;
  std::size_t frames = 0;
};

// Windows being encoded together. The workers are declared last so that they are joined
// before the results they write are destroyed.
struct RecognizerManager::Batch {
  std::size_t first = 0;  // chunk index of windows[0]
  std::vector<Window> windows;
  // One slot per window, null when its encoding succeeded.
  std::vector<std::exception_ptr> errors;
  std::vector<std::jthread> workers;
};

namespace {

// Encodes one window of samples and keeps, projected for the joint, `keep` encoder frames from
// frame `offset` on (all remaining frames when keep is none); `frames` receives the count.
std::vector<float> encodeRange(const ModelSet& models, std::span<const float> samples,
                               std::size_t offset, std::optional<std::size_t> keep,
                               std::size_t* frames) {
  const auto mel = models.frontend().compute(samples, models.encoder().computePool());
  const std::size_t valid = mel.validFrames;
  const auto encoded = models.encoder().encode(
      std::span<const float>(mel.values.data(), valid * mel.features), valid);
  const std::size_t d = models.encoderConfig().dModel;
  const std::size_t total = encoded.size() / d;
  // The sizes are unsigned, so a window with fewer frames than `offset` has to give 0 here rather
  // than wrap round to a huge count.
  const std::size_t available = total > offset ? total - offset : 0;
  const std::size_t n = keep ? std::min(*keep, available) : available;
  *frames = n;
  if (n == 0) return {};
  return models.decoder().projectEncoder(
      std::span<const float>(encoded.data() + offset * d, n * d), n, models.encoder().computePool());
}

}  // namespace

RecognizerManager::RecognizerManager(AsrConfig config) : config_(config) {}

RecognizerManager::~RecognizerManager() { finishStreams(); }

// All checks come before the assignment, so a rejected set leaves the one already held in place.
void RecognizerManager::initialize(std::shared_ptr<const ModelSet> models) {
  if (!models) throw SpeechEngineError("The recogniser was given no model set");
  if (config_.sampleRate != 16000) {
    throw SpeechEngineError("The recogniser runs at 16000 Hz, not " +
                            std::to_string(config_.sampleRate));
  }
  if (models->encoderConfig().dModel != config_.encoderHiddenSize) {
    throw SpeechEngineError("The model's encoder hidden size is " +
                            std::to_string(models->encoderConfig().dModel) + ", configured " +
                            std::to_string(config_.encoderHiddenSize));
  }
  if (config_.parallelChunkConcurrency == 0 || config_.maxSymbolsPerFrame == 0) {
    throw SpeechEngineError("The recogniser needs a chunk concurrency and a symbol limit of at least 1");
  }
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

bool RecognizerManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return models_ != nullptr;
}

// Drops only the manager's reference: a transcription already running holds its own and carries on
// to its end.
void RecognizerManager::release() {
  std::lock_guard lock(mutex_);
  models_.reset();
}

AsyncStream<double> RecognizerManager::progressStream() {
  AsyncStream<double> stream;
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void RecognizerManager::report(double fraction, const ProgressCallback& progress) {
  if (progress) progress(fraction);
  std::vector<AsyncStream<double>> streams;
  {
    std::lock_guard lock(mutex_);
    streams = streams_;
  }
  // Outside the lock: a yield may hand the value straight to a waiting consumer.
  for (const auto& stream : streams) stream.yield(fraction);
}

// Swapping the list out under the lock means each registered stream is finished once, and one
// added afterwards waits for the next transcription.
void RecognizerManager::finishStreams() {
  std::vector<AsyncStream<double>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  for (const auto& stream : streams) stream.finish();
}

TranscriptionOutput RecognizerManager::transcribe(std::span<const float> samples,
                                                  DecoderState& state,
                                                  const ProgressCallback& progress,
                                                  const CancelCheck& cancel) {
  std::lock_guard serial(transcribing_);
  // Declared after `serial`, so it is destroyed first: the streams finish on return and on every
  // throw, before a waiting transcription can start.
  struct StreamsFinisher {
    RecognizerManager* manager;
    ~StreamsFinisher() { manager->finishStreams(); }
  } finisher{this};

  std::shared_ptr<const ModelSet> models;
  {
    std::lock_guard lock(mutex_);
    models = models_;
  }
  if (!models) throw SpeechEngineError("The recogniser is not initialised");
  const auto& decoder = models->decoder();
  // Decoding shares the encoder's threads. While the next windows are being encoded its
  // products queue behind the encoder's and this thread does them itself; once the pool is free
  // (the last windows, or audio of one window) they are split across it.
  ThreadPool* pool = models->encoder().computePool();
  // The decoder makes the same check, but only once a window has been encoded; here a misfit fails
  // before that work.
  if (state.layers() != decoder.config().predRnnLayers) {
    throw SpeechEngineError("The decoder state has " + std::to_string(state.layers()) +
                            " layers but the model's prediction network has " +
                            std::to_string(decoder.config().predRnnLayers));
  }
  const auto checkCancel = [&] {
    if (cancel && cancel()) throw CancellationError();
  };
  // For input that fits one window this is the only point where a cancel is noticed.
  checkCancel();

  TranscriptionOutput output;
  output.durationSeconds = static_cast<double>(samples.size()) / config_.sampleRate;
  std::vector<DecodedToken> tokens;
  const std::size_t n = samples.size();
  // Exactly 480000 samples, with the default threshold, still go in one window. This branch
  // reports no progress.
  if (!config_.streamingEnabled || n <= config_.streamingThresholdSamples) {
    std::size_t frames = 0;
    const auto projected = encodeRange(*models, samples, 0, std::nullopt, &frames);
    decoder.decode(projected, frames, 0, state, tokens, config_.maxSymbolsPerFrame, pool);
  } else {
    output.chunked = true;
    const std::size_t chunks = (n + AsrConfig::kChunkSamples - 1) / AsrConfig::kChunkSamples;
    // With n = 500000 there are 4 chunks. Chunk 1 covers samples 160000 to 320000, its window 0 to
    // 400000, and offset 125 skips the left context. Chunk 3 starts at 480000, its window runs
    // from 320000 to 500000, and it keeps all frames after the first 125.
    const auto window = [&](std::size_t k, Window& result) {
      const std::size_t start = k * AsrConfig::kChunkSamples;
      const std::size_t end = std::min(n, start + AsrConfig::kChunkSamples);
      const std::size_t windowStart =
          start >= AsrConfig::kLeftContextSamples ? start - AsrConfig::kLeftContextSamples : 0;
      const std::size_t windowEnd = std::min(n, end + AsrConfig::kRightContextSamples);
      const std::size_t offset = (start - windowStart) / AsrConfig::kSamplesPerEncoderFrame;
      const bool last = k + 1 == chunks;
      result.projected =
          encodeRange(*models, samples.subspan(windowStart, windowEnd - windowStart), offset,
                      last ? std::nullopt : std::optional<std::size_t>(kFramesPerChunk),
                      &result.frames);
    };
    // Batches of up to parallelChunkConcurrency windows are encoded on worker threads; the
    // next batch is started before the current one is decoded, so decoding (serial, on this
    // thread) overlaps encoding. A cancel waits for the windows already being encoded.
    const auto start = [&](std::size_t first) {
      // On the heap, because the workers hold a pointer to the batch while its owner moves from
      // `next` to `current`.
      auto batch = std::make_unique<Batch>();
      batch->first = first;
      const std::size_t count = std::min(config_.parallelChunkConcurrency, chunks - first);
      // Sized before any worker starts: each writes only its own slot, and a later resize would
      // move the slots under them.
      batch->windows.resize(count);
      batch->errors.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch->workers.emplace_back([&window, target = batch.get(), i] {
          // An exception leaving a thread's function would end the process, so it is stored and
          // rethrown on the calling thread after the join.
          try {
            window(target->first + i, target->windows[i]);
          } catch (...) {
            target->errors[i] = std::current_exception();
          }
        });
      }
      return batch;
    };
    auto current = start(0);
    while (current) {
      // The results and errors may be read only after this join.
      current->workers.clear();  // joins
      for (const auto& error : current->errors) {
        if (error) std::rethrow_exception(error);
      }
      std::unique_ptr<Batch> next;
      const std::size_t nextFirst = current->first + current->windows.size();
      if (nextFirst < chunks) {
        checkCancel();
        next = start(nextFirst);
      }
      for (std::size_t i = 0; i < current->windows.size(); ++i) {
        const std::size_t k = current->first + i;
        const auto& chunk = current->windows[i];
        // A token's duration can run past the chunk; the state carries the rest. From frame 123 of
        // 125, a duration of 4 leaves an overshoot of 2, so the next chunk starts at its frame 2,
        // global frame 127. If a later chunk throws, the state keeps what was decoded so far.
        decoder.decode(chunk.projected, chunk.frames, k * kFramesPerChunk, state, tokens,
                       config_.maxSymbolsPerFrame, pool);
        report(static_cast<double>(k + 1) / static_cast<double>(chunks), progress);
        // Skipped after the last chunk, so a finished result is not thrown away. When it throws,
        // destroying `next` joins its workers first.
        if (k + 1 < chunks) checkCancel();
      }
      current = std::move(next);
    }
  }

  double probabilitySum = 0;
  for (const auto& token : tokens) {
    output.tokens.push_back(token.id);
    output.tokenFrames.push_back(token.frame);
    // Global frame 127 gives 10.16 s, counted from the start of this call's samples even when the
    // state continues an earlier call.
    output.tokenTimestamps.push_back(static_cast<double>(token.frame) *
                                     AsrConfig::kSecondsPerEncoderFrame);
    output.tokenConfidences.push_back(token.probability);
    probabilitySum += token.probability;
  }
  output.confidence =
      tokens.empty() ? 0.0f : static_cast<float>(probabilitySum / static_cast<double>(tokens.size()));
  output.text = models->vocabulary().decode(output.tokens);
  return output;
}

}  // namespace murmly

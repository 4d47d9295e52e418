#include "platform/speechengine/RecognizerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "TinyModel.h"
#include "platform/speechengine/SpeechEngineError.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

// Stands in for the Conformer: records the mel frames of each window it is given and how many
// windows it encodes at once, and answers zeros of the right shape. With `gather` set, each call
// waits (bounded) until that many calls are inside, so a serial implementation shows up as a
// lower concurrency instead of a pass.
class RecordingEncoder final : public AcousticEncoder {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> frames;
    std::size_t inside = 0, mostInside = 0, gather = 1;
  };

  RecordingEncoder(std::shared_ptr<Log> log, std::size_t dModel) : log_(std::move(log)), dModel_(dModel) {}

  std::vector<float> encode(std::span<const float> mel, std::size_t frames, EncoderTrace*) const override {
    EXPECT_EQ(mel.size(), frames * 128);
    {
      std::unique_lock lock(log_->mutex);
      log_->frames.push_back(frames);
      ++log_->inside;
      log_->mostInside = std::max(log_->mostInside, log_->inside);
      log_->changed.notify_all();
      // Only a failing (serial) implementation ever reaches the bound.
      log_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return log_->mostInside >= log_->gather; });
      --log_->inside;
    }
    return std::vector<float>(EncoderConfig::encodedLength(frames) * dModel_, 0.0f);
  }

 private:
  std::shared_ptr<Log> log_;
  std::size_t dModel_;
};

class RecognizerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingEncoder::Log>();
    auto log = log_;
    models_ = ModelSet::load(testing::tinyModelFolder(), EncoderVariant::balancedInt8,
                             [log](const EncoderConfig& config, const Weights&) {
                               return std::make_unique<RecordingEncoder>(log, config.dModel);
                             });
  }

  AsrConfig config(std::size_t concurrency = 4) const {
    AsrConfig c;
    c.encoderHiddenSize = 64;
    c.parallelChunkConcurrency = concurrency;
    return c;
  }

  std::vector<std::size_t> sortedFrames() const {
    auto frames = log_->frames;
    std::sort(frames.begin(), frames.end());
    return frames;
  }

  std::shared_ptr<RecordingEncoder::Log> log_;
  std::shared_ptr<const ModelSet> models_;
};

TEST_F(RecognizerManagerTest, CutsLongAudioIntoWindows) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> windowFrames;  // mel frames per encoder call, sorted
    bool chunked;
  };
  const Case cases[] = {
      {4800, {30}, false},
      {480000, {3000}, false},                      // the threshold itself: one window
      // 10 s left, 10 s chunk, 5 s right: [0,15 s) [0,25 s) [10 s,30 s) [20 s,30 s + 1 sample)
      {480001, {1000, 1500, 2000, 2500}, true},
      {640000, {1500, 2000, 2500, 2500}, true},      // 40 s: four chunks
      {1000000, {1250, 1500, 2250, 2500, 2500, 2500, 2500}, true},  // last: [50 s, 62.5 s)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    log_->frames.clear();
    RecognizerManager manager(config());
    manager.initialize(models_);
    DecoderState state;
    const auto output = manager.transcribe(std::vector<float>(c.samples, 0.01f), state);
    EXPECT_EQ(sortedFrames(), c.windowFrames);
    EXPECT_EQ(output.chunked, c.chunked);
    EXPECT_DOUBLE_EQ(output.durationSeconds, static_cast<double>(c.samples) / 16000);
    for (std::size_t i = 0; i < output.tokens.size(); ++i) {
      EXPECT_DOUBLE_EQ(output.tokenTimestamps[i], 0.08 * static_cast<double>(output.tokenFrames[i]));
      EXPECT_LT(output.tokenFrames[i], EncoderConfig::encodedLength(c.samples / 160));
    }
  }
}

TEST_F(RecognizerManagerTest, EncodesUpToTheConcurrencyAtOnce) {
  for (std::size_t concurrency : {1u, 2u, 4u}) {
    SCOPED_TRACE(concurrency);
    log_->frames.clear();
    log_->mostInside = 0;
    log_->gather = concurrency;
    RecognizerManager manager(config(concurrency));
    manager.initialize(models_);
    DecoderState state;
    manager.transcribe(std::vector<float>(1000000, 0.01f), state);  // seven windows
    EXPECT_EQ(log_->mostInside, concurrency);
    EXPECT_EQ(log_->frames.size(), 7u);
  }
}

Task<std::vector<double>> drain(AsyncStream<double> stream) {
  std::vector<double> values;
  while (auto value = co_await stream.next()) values.push_back(*value);
  co_return values;
}

TEST_F(RecognizerManagerTest, ReportsProgressAfterEachChunk) {
  RecognizerManager manager(config(2));
  manager.initialize(models_);
  auto stream = manager.progressStream();
  std::vector<double> reported;
  DecoderState state;
  manager.transcribe(std::vector<float>(640000, 0.01f), state,
                     [&](double fraction) { reported.push_back(fraction); });
  EXPECT_EQ(reported, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_TRUE(stream.isFinished()) << "the stream ends with its transcription";
  ManualExecutor executor;
  auto values = launch(executor, drain(stream));
  executor.runUntilIdle();
  ASSERT_TRUE(values.isDone());
  EXPECT_EQ(values.result(), reported);

  // Short audio reports nothing, and a stream asked for before it still ends.
  auto quiet = manager.progressStream();
  reported.clear();
  DecoderState fresh;
  manager.transcribe(std::vector<float>(16000, 0.0f), fresh, [&](double f) { reported.push_back(f); });
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(quiet.isFinished());
}

TEST_F(RecognizerManagerTest, CancelsBetweenChunks) {
  RecognizerManager manager(config(2));
  manager.initialize(models_);
  DecoderState state;
  std::vector<double> reported;
  EXPECT_THROW(manager.transcribe(std::vector<float>(1000000, 0.01f), state,
                                  [&](double f) { reported.push_back(f); },
                                  [&] { return !reported.empty(); }),
               CancellationError);
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(log_->frames.size(), 4u) << "the first pair, and the pair started before decoding";

  log_->frames.clear();
  DecoderState other;
  EXPECT_THROW(manager.transcribe(std::vector<float>(16000, 0.0f), other, {}, [] { return true; }),
               CancellationError);
  EXPECT_TRUE(log_->frames.empty());
}

TEST_F(RecognizerManagerTest, RefusesWorkItCannotDo) {
  const std::vector<float> second(16000, 0.0f);
  {
    RecognizerManager manager(config());
    DecoderState state;
    EXPECT_THROW(manager.transcribe(second, state), SpeechEngineError) << "not initialised";
    manager.initialize(models_);
    EXPECT_TRUE(manager.isAvailable());
    DecoderState deep(3);
    EXPECT_THROW(manager.transcribe(second, deep), SpeechEngineError) << "three decoder layers";
    manager.release();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.transcribe(second, state), SpeechEngineError) << "released";
  }
  AsrConfig wrongSize;  // 1024, the real model's width, against the tiny model's 64
  RecognizerManager manager(wrongSize);
  EXPECT_THROW(manager.initialize(models_), SpeechEngineError);
  EXPECT_THROW(manager.initialize(nullptr), SpeechEngineError);
}

// With the real encoder: a fresh state per call gives the same result twice (the manager keeps
// nothing between calls), the confidence is the mean of the token probabilities, and input too
// short for a frame gives nothing rather than failing.
TEST(RecognizerManagerStateTest, FreshStatesMakeRepeatableResults) {
  const auto models = ModelSet::load(testing::tinyModelFolder(), EncoderVariant::float32);
  AsrConfig config;
  config.encoderHiddenSize = 64;
  RecognizerManager manager(config);
  manager.initialize(models);
  const auto samples = testing::makeInput(testing::InputKind::noise, 48000);
  DecoderState first, second;
  const auto a = manager.transcribe(samples, first);
  const auto b = manager.transcribe(samples, second);
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_EQ(a.text, b.text);
  ASSERT_FALSE(a.tokens.empty()) << "the tiny model emits tokens for noise";
  EXPECT_GT(a.confidence, 0.0f);
  EXPECT_LE(a.confidence, 1.0f);
  double mean = 0;
  for (float p : a.tokenConfidences) mean += p;
  EXPECT_NEAR(a.confidence, mean / static_cast<double>(a.tokens.size()), 1e-6);

  // Less than one mel frame: nothing to encode, no token, confidence 0.
  for (std::size_t length : {0u, 100u}) {
    DecoderState empty;
    const auto none = manager.transcribe(std::vector<float>(length, 0.1f), empty);
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_EQ(none.confidence, 0.0f);
  }
}

}  // namespace
}  // namespace murmly

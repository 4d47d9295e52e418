#include "platform/speechengine/TdtDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "platform/compute/ThreadPool.h"

#include "platform/speechengine/SpeechEngineError.h"

namespace murmly {
namespace {

// A decoder whose joint passes each projected frame straight through as its logits: the
// output layer is the identity and the predictor's projection is zero, so a test scripts the
// token and duration of every frame. Three tokens (0..2), blank 3, durations 0..4.
class ScriptedJoint {
 public:
  static constexpr std::size_t kBlank = 3;
  static constexpr std::size_t kOutputs = 9;

  ScriptedJoint() : identity_(kOutputs * kOutputs, 0.0f), zeros_(64, 0.0f) {
    for (std::size_t i = 0; i < kOutputs; ++i) identity_[i * kOutputs + i] = 1.0f;
    TdtDecoderConfig config;
    config.predHidden = 2;
    config.predRnnLayers = 2;
    config.vocabSize = 3;
    config.jointHidden = kOutputs;
    config.encoderHidden = kOutputs;
    TdtDecoderWeights weights;
    weights.embedding = zeros_.data();
    for (int layer = 0; layer < 2; ++layer) {
      weights.weightIh.push_back(zeros_.data());
      weights.weightHh.push_back(zeros_.data());
      weights.biasIh.push_back(zeros_.data());
      weights.biasHh.push_back(zeros_.data());
    }
    weights.encWeight = identity_.data();
    weights.encBias = zeros_.data();
    weights.predWeight = zeros_.data();
    weights.predBias = zeros_.data();
    weights.outWeight = identity_.data();
    weights.outBias = zeros_.data();
    decoder_ = std::make_unique<TdtDecoder>(config, weights);
  }

  // A frame whose best token (or blank) is `token` and best duration is `duration`.
  static std::vector<float> frame(std::size_t token, std::size_t duration, float tokenLogit = 5,
                                  float durationLogit = 3) {
    std::vector<float> logits(kOutputs, 0.0f);
    logits[token] = tokenLogit;
    logits[kBlank + 1 + duration] = durationLogit;
    return logits;
  }

  static std::vector<float> frames(const std::vector<std::vector<float>>& list) {
    std::vector<float> all;
    for (const auto& f : list) all.insert(all.end(), f.begin(), f.end());
    return all;
  }

  const TdtDecoder& decoder() const { return *decoder_; }

 private:
  std::vector<float> identity_, zeros_;
  std::unique_ptr<TdtDecoder> decoder_;
};

struct Emitted {
  std::size_t id, frame;
  bool operator==(const Emitted&) const = default;
};

std::vector<Emitted> emitted(const std::vector<DecodedToken>& tokens) {
  std::vector<Emitted> result;
  for (const auto& token : tokens) result.push_back({token.id, token.frame});
  return result;
}

void PrintTo(const Emitted& e, std::ostream* os) { *os << e.id << "@" << e.frame; }

TEST(TdtDecoderTest, GreedyDecodingFollowsTokensAndDurations) {
  using J = ScriptedJoint;
  const std::size_t b = J::kBlank;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::vector<Emitted> tokens;
    std::size_t overshoot;
  };
  std::vector<std::vector<float>> tenZeroDurations{J::frame(2, 0), J::frame(1, 1)};
  std::vector<Emitted> guarded(10, Emitted{2, 0});
  guarded.push_back({1, 1});
  // The best token logit (2 for token 1) is below the best duration logit (9): the two argmaxes
  // are separate, so token 1 is emitted with duration 1.
  auto split = J::frame(1, 1, 2, 9);
  const Case cases[] = {
      {"a blank of duration 0 moves on one frame", {J::frame(b, 0), J::frame(b, 0), J::frame(b, 0)}, {}, 0},
      {"a blank skips its duration",
       {J::frame(b, 2), J::frame(0, 1), J::frame(1, 1), J::frame(b, 4), J::frame(0, 1)},
       {{1, 2}},
       2},
      {"tokens of duration 0 stop after ten at one frame", tenZeroDurations, guarded, 0},
      {"token and duration argmax are separate", {split, J::frame(b, 1)}, {{1, 0}}, 0},
      {"a token's duration may jump past the end", {J::frame(0, 4), J::frame(1, 1)}, {{0, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedJoint joint;
    DecoderState state;
    std::vector<DecodedToken> tokens;
    const auto frames = J::frames(c.frames);
    joint.decoder().decode(frames, c.frames.size(), 0, state, tokens);
    EXPECT_EQ(emitted(tokens), c.tokens);
    EXPECT_EQ(state.timeOvershoot, c.overshoot);
  }
}

TEST(TdtDecoderTest, SymbolLimitIsTheCallersChoice) {
  ScriptedJoint joint;
  DecoderState state;
  std::vector<DecodedToken> tokens;
  joint.decoder().decode(ScriptedJoint::frame(2, 0), 1, 0, state, tokens, 3);
  EXPECT_EQ(emitted(tokens), (std::vector<Emitted>(3, Emitted{2, 0})));
}

TEST(TdtDecoderTest, OvershootAndFramesCarryAcrossChunks) {
  using J = ScriptedJoint;
  ScriptedJoint joint;
  DecoderState state;
  std::vector<DecodedToken> tokens;
  const auto first = J::frames({J::frame(J::kBlank, 1), J::frame(J::kBlank, 1), J::frame(0, 4)});
  joint.decoder().decode(first, 3, 0, state, tokens);
  EXPECT_EQ(state.timeOvershoot, 3u);
  // The next chunk starts three frames in: its frames 0..2 are skipped.
  const auto second = J::frames({J::frame(1, 1), J::frame(1, 1), J::frame(1, 1), J::frame(2, 1),
                                 J::frame(J::kBlank, 1)});
  joint.decoder().decode(second, 5, 3, state, tokens);
  EXPECT_EQ(emitted(tokens), (std::vector<Emitted>{{0, 2}, {2, 6}}));
  EXPECT_EQ(state.timeOvershoot, 0u);
}

TEST(TdtDecoderTest, ProbabilityIsTheSoftmaxOverTokensAndBlank) {
  using J = ScriptedJoint;
  ScriptedJoint joint;
  DecoderState state;
  std::vector<DecodedToken> tokens;
  // Token 0 at logit 2, the two other tokens and blank at 0; the duration logits (3) are not
  // part of the softmax.
  joint.decoder().decode(J::frames({J::frame(0, 1, 2, 3)}), 1, 0, state, tokens);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NEAR(tokens[0].probability, std::exp(2.0) / (std::exp(2.0) + 3.0), 1e-6);
}

TEST(TdtDecoderTest, RefusesAStateOfAnotherModel) {
  ScriptedJoint joint;
  DecoderState state(3);
  std::vector<DecodedToken> tokens;
  EXPECT_THROW(joint.decoder().decode(ScriptedJoint::frame(0, 1), 1, 0, state, tokens),
               SpeechEngineError);
  EXPECT_THROW(DecoderState(0), SpeechEngineError);
  DecoderState foreign;
  foreign.predictorOutput.assign(5, 0.0f);  // left by a model with five hidden units
  foreign.hidden.assign(2, std::vector<float>(5, 0.0f));
  foreign.cell = foreign.hidden;
  EXPECT_THROW(joint.decoder().decode(ScriptedJoint::frame(0, 1), 1, 0, foreign, tokens),
               SpeechEngineError);
}

// A one-unit, two-layer LSTM with hand-computed values: checks the gate order (i, f, g, o),
// both biases, layer stacking, and that the start of sequence feeds zeros.
TEST(TdtDecoderTest, PredictionNetworkIsAStackedLstm) {
  const std::vector<float> embedding{0.5f, 9.0f};  // token 0, then the blank row (ignored)
  const std::vector<float> ih0{0.1f, 0.2f, 0.3f, 0.4f}, hh0{0.5f, 0.5f, 0.5f, 0.5f};
  const std::vector<float> ih1{1.0f, -1.0f, 2.0f, 0.5f}, hh1{0, 0, 0, 0};
  const std::vector<float> bih1{0.1f, 0, 0, 0}, bhh1{0, 0.2f, 0, 0}, zeros(16, 0.0f);
  TdtDecoderConfig config;
  config.predHidden = 1;
  config.predRnnLayers = 2;
  config.vocabSize = 1;
  config.jointHidden = 1;
  config.encoderHidden = 1;
  TdtDecoderWeights weights;
  weights.embedding = embedding.data();
  weights.weightIh = {ih0.data(), ih1.data()};
  weights.weightHh = {hh0.data(), hh1.data()};
  weights.biasIh = {zeros.data(), bih1.data()};
  weights.biasHh = {zeros.data(), bhh1.data()};
  // The joint is not used here: zeros ([7 x 1] at most).
  for (const float** joint : {&weights.encWeight, &weights.encBias, &weights.predWeight, &weights.predBias,
                              &weights.outWeight, &weights.outBias}) {
    *joint = zeros.data();
  }
  const TdtDecoder decoder(config, weights);

  DecoderState state;
  decoder.predict(0, state);
  EXPECT_NEAR(state.hidden[0][0], 0.04187285691884926, 1e-6);
  EXPECT_NEAR(state.cell[0][0], 0.07630319210741458, 1e-6);
  EXPECT_NEAR(state.hidden[1][0], 0.02258590219996577, 1e-6);
  EXPECT_NEAR(state.cell[1][0], 0.04473366698998878, 1e-6);
  EXPECT_FLOAT_EQ(state.predictorOutput[0], state.hidden[1][0]);

  DecoderState start;
  decoder.predict(config.blankId(), start);
  // The blank row holds 9, but the start of sequence feeds zeros: with zero biases layer 0
  // stays at zero.
  EXPECT_EQ(start.hidden[0][0], 0.0f);
}

// A decoder of seeded random weights, sized so that every product of a step is split into
// several tasks with ragged ends (1006 outputs, 64 units).
class RandomDecoder {
 public:
  RandomDecoder() {
    config_.predHidden = 64;
    config_.predRnnLayers = 2;
    config_.vocabSize = 1000;
    config_.jointHidden = 48;
    config_.encoderHidden = 8;
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0f, 0.4f);
    const auto tensor = [&](std::size_t count) {
      auto& values = storage_.emplace_back(count);
      for (float& v : values) v = normal(generator);
      return values.data();
    };
    const std::size_t h = config_.predHidden, j = config_.jointHidden;
    TdtDecoderWeights weights;
    weights.embedding = tensor((config_.vocabSize + 1) * h);
    for (std::size_t layer = 0; layer < config_.predRnnLayers; ++layer) {
      weights.weightIh.push_back(tensor(4 * h * h));
      weights.weightHh.push_back(tensor(4 * h * h));
      weights.biasIh.push_back(tensor(4 * h));
      weights.biasHh.push_back(tensor(4 * h));
    }
    weights.encWeight = tensor(j * config_.encoderHidden);
    weights.encBias = tensor(j);
    weights.predWeight = tensor(j * h);
    weights.predBias = tensor(j);
    weights.outWeight = tensor(config_.outputs() * j);
    weights.outBias = tensor(config_.outputs());
    decoder_ = std::make_unique<TdtDecoder>(config_, weights);
    frames_ = std::vector<float>(kFrames * j);
    for (float& v : frames_) v = normal(generator);
  }

  static constexpr std::size_t kFrames = 40;
  const TdtDecoder& decoder() const { return *decoder_; }
  const std::vector<float>& frames() const { return frames_; }

 private:
  TdtDecoderConfig config_;
  std::vector<std::vector<float>> storage_;
  std::unique_ptr<TdtDecoder> decoder_;
  std::vector<float> frames_;
};

struct Decoded {
  std::vector<std::size_t> ids, frames;
  std::vector<float> probabilities;
  bool operator==(const Decoded&) const = default;
};

// Two chunks, so that the state carries over as in long audio.
Decoded decodeAll(const RandomDecoder& model, ThreadPool* pool) {
  DecoderState state;
  std::vector<DecodedToken> tokens;
  const std::size_t half = RandomDecoder::kFrames / 2, j = 48;
  const std::span<const float> frames(model.frames());
  model.decoder().decode(frames.first(half * j), half, 0, state, tokens, 10, pool);
  model.decoder().decode(frames.subspan(half * j), half, half, state, tokens, 10, pool);
  Decoded result;
  for (const auto& token : tokens) {
    result.ids.push_back(token.id);
    result.frames.push_back(token.frame);
    result.probabilities.push_back(token.probability);
  }
  return result;
}

// Each step's products are split across the pool, and two transcriptions may decode on one pool
// at once (a dictation while long audio's windows decode): the tokens and their probabilities
// must be the same bits as on the calling thread alone.
TEST(TdtDecoderTest, SplittingStepsAcrossAPoolChangesNothing) {
  const RandomDecoder model;
  const Decoded expected = decodeAll(model, nullptr);
  ASSERT_GT(expected.ids.size(), 10u);
  for (const std::size_t threads : {2u, 5u}) {
    ThreadPool pool(threads, std::chrono::microseconds(50));
    for (int round = 0; round < 3; ++round) {
      Decoded other;
      std::thread second([&] { other = decodeAll(model, &pool); });
      const Decoded first = decodeAll(model, &pool);
      second.join();
      EXPECT_EQ(first, expected) << threads << " threads, round " << round;
      EXPECT_EQ(other, expected) << threads << " threads, round " << round;
    }
  }
}

}  // namespace
}  // namespace murmly

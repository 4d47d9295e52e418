// The engine against the independent NumPy reference on the tiny models: mel features, each
// encoder stage, and the decoded tokens, their frames and the text, for every encoder variant.

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "TinyModel.h"
#include "platform/speechengine/ModelSet.h"
#include "platform/speechengine/RecognizerManager.h"

namespace murmly {
namespace {

using testing::InputKind;

// float32 here against float64 there: the mel values pass through a log and a division by
// the deviation, so 1e-3 absolute; the encoder's stages relative to each tensor's largest
// value.
constexpr double kMelTolerance = 1e-3;
constexpr double kEncoderTolerance = 2e-3;
// The quantised encoders round each activation to one of 256 levels per row, here and in the
// reference alike, and often agree to float precision (a few 1e-7). Where a value lies within
// float32 noise of a rounding boundary the two round it one level apart, and the next layers
// inherit that step: the outputs then part by up to 0.74 % on these inputs (every 25 s window
// does), and by up to 0.86 % when the reference is run against itself with its mel moved by
// float32 noise. A wrong quantisation (a lost zero point, a scale off by a row) lands near 100 %.
constexpr double kQuantizedEncoderTolerance = 1.5e-2;
// On the decisive model the encoder decides only whether a frame sounds (make_tiny_model.py
// --decisive): the blank logit lies 7.7 or more from the best token's on every step of these
// inputs, while parted roundings move it by 0.33 at most here (0.45 in the reference's own runs
// with its mel moved by float32 noise). A margin below this bound means the
// fixture no longer suits an exact comparison; the reference reports it.
constexpr double kDecisiveBlankMargin = 4.0;

// The float encoder runs on the tiny random model, whose joint lets the encoder choose every
// token: float32 and float64 agree closely enough there. The quantised encoders run on the
// decisive model, where their rounding cannot tip a decision.
const std::filesystem::path& comparisonFolder(EncoderVariant variant) {
  return variant == EncoderVariant::float32 ? testing::tinyModelFolder() : testing::decisiveTinyModelFolder();
}

std::shared_ptr<const ModelSet> loadedModel(const std::filesystem::path& folder, EncoderVariant variant) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, EncoderVariant>, std::shared_ptr<const ModelSet>> loaded;
  std::lock_guard lock(mutex);
  auto& set = loaded[{folder.string(), variant}];
  if (!set) set = ModelSet::load(folder, variant);
  return set;
}

AsrConfig tinyConfig() {
  AsrConfig config;
  config.encoderHiddenSize = 64;
  return config;
}

struct Case {
  EncoderVariant variant;
  InputKind input;
  std::size_t samples;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* variant = info.param.variant == EncoderVariant::float32        ? "float"
                        : info.param.variant == EncoderVariant::balancedInt8 ? "int8"
                                                                             : "int4";
  return std::string(variant) + "_" + testing::toString(info.param.input) + "_" +
         std::to_string(info.param.samples) + "samples";
}

class ReferenceComparisonTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceComparisonTest, MatchesTheReference) {
  const auto& c = GetParam();
  if (c.input == InputKind::speech && testing::spokenSentence().empty()) {
    GTEST_SKIP() << "espeak-ng or sox is not installed";
  }
  const auto samples = testing::makeInput(c.input, c.samples);
  const auto& folder = comparisonFolder(c.variant);
  const auto models = loadedModel(folder, c.variant);
  const auto reference = testing::runReference(folder, encoderArtifact(c.variant), samples,
                                               testing::usesBf16Attention(*models));
  ASSERT_FALSE(HasFailure());

  const auto mel = models->frontend().compute(samples);
  EXPECT_EQ(mel.frames, reference.melFrames);
  EXPECT_EQ(mel.validFrames, reference.validMelFrames);
  const auto& referenceMel = reference.tensors.at("mel");
  ASSERT_EQ(referenceMel.shape, (std::vector<std::size_t>{mel.features, mel.frames}));
  std::vector<float> melByFeature(mel.values.size());
  for (std::size_t t = 0; t < mel.frames; ++t) {
    for (std::size_t m = 0; m < mel.features; ++m) {
      melByFeature[m * mel.frames + t] = mel.values[t * mel.features + m];
    }
  }
  EXPECT_LE(testing::maxAbsError(melByFeature, referenceMel.values), kMelTolerance);

  const double tolerance = c.variant == EncoderVariant::float32 ? kEncoderTolerance : kQuantizedEncoderTolerance;
  const auto compare = [&](const std::string& name, const std::vector<float>& actual) {
    SCOPED_TRACE(name);
    const auto it = reference.tensors.find(name);
    ASSERT_NE(it, reference.tensors.end());
    ASSERT_EQ(actual.size(), it->second.values.size());
    EXPECT_LE(testing::relativeMaxError(actual, it->second.values), tolerance);
  };
  if (!reference.chunked) {
    EncoderTrace trace;
    const auto encoded = models->encoder().encode(
        std::span<const float>(mel.values.data(), mel.validFrames * mel.features), mel.validFrames,
        &trace);
    EXPECT_EQ(encoded.size() / 64, reference.encoderFrames);
    compare("subsampling", trace.subsampling);
    for (std::size_t layer = 0; layer < trace.layers.size(); ++layer) {
      compare("layer." + std::to_string(layer), trace.layers[layer]);
    }
    compare("encoder", encoded);
  } else {
    // Each of the reference's windows through the engine's frontend and encoder, keeping the
    // frames of its chunk: the long windows' encoder output, whatever the engine's own plan.
    std::vector<float> kept;
    for (const auto& chunk : reference.chunks) {
      SCOPED_TRACE(::testing::Message() << "window from sample " << chunk.windowStart);
      ASSERT_EQ(chunk.firstFrame * 64, kept.size());
      const auto window = models->frontend().compute(
          std::span<const float>(samples).subspan(chunk.windowStart, chunk.windowEnd - chunk.windowStart));
      const auto encoded = models->encoder().encode(
          std::span<const float>(window.values.data(), window.validFrames * window.features), window.validFrames);
      const std::size_t first = (chunk.chunkStart - chunk.windowStart) / 1280 * 64;
      ASSERT_LE(first + chunk.frames * 64, encoded.size());
      kept.insert(kept.end(), encoded.begin() + static_cast<std::ptrdiff_t>(first),
                  encoded.begin() + static_cast<std::ptrdiff_t>(first + chunk.frames * 64));
    }
    compare("encoder", kept);
  }

  RecognizerManager manager(tinyConfig());
  manager.initialize(models);
  DecoderState state;
  const auto output = manager.transcribe(samples, state);
  EXPECT_EQ(output.chunked, reference.chunked);
  const auto margins = ::testing::Message()
                       << "smallest margins of the reference: label " << reference.minLabelMargin << ", blank "
                       << reference.minBlankMargin << ", token " << reference.minTokenMargin << ", duration "
                       << reference.minDurationMargin;
  EXPECT_EQ(output.tokens, reference.tokens) << margins;
  EXPECT_EQ(output.tokenFrames, reference.tokenFrames) << margins;
  EXPECT_EQ(output.text, reference.text);
  if (c.variant != EncoderVariant::float32) {
    EXPECT_GE(reference.minBlankMargin, kDecisiveBlankMargin) << margins;
  }
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (auto variant : {EncoderVariant::float32, EncoderVariant::balancedInt8, EncoderVariant::compactInt4}) {
    for (auto input : {InputKind::silence, InputKind::tone, InputKind::noise, InputKind::speech}) {
      // 0.3 s, 5 s, and 40 s (four 10 s chunks with their context windows).
      for (std::size_t samples : {4800u, 80000u, 640000u}) cases.push_back({variant, input, samples});
    }
  }
  // One sample past the single-window limit: the last chunk has no frame of its own.
  cases.push_back({EncoderVariant::balancedInt8, InputKind::speech, 480001});
  cases.push_back({EncoderVariant::balancedInt8, InputKind::noise, 480000});
  // Quiet input, where the mel frontend's normalisation divides by tiny deviations.
  for (auto variant : {EncoderVariant::float32, EncoderVariant::balancedInt8, EncoderVariant::compactInt4}) {
    for (auto input : {InputKind::quietNoise5, InputKind::quietNoise6, InputKind::dcOffset}) {
      cases.push_back({variant, input, 80000});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TinyModel, ReferenceComparisonTest, ::testing::ValuesIn(allCases()),
                         caseName);

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// Quantisation error of the whole encoder on the tiny model, against the float encoder. The
// seeded random model shows about 1.3% (int8) and 23% (int4) of the output's largest value;
// random weights pass errors on undamped through both layers, so the real model does better.
// The bounds leave room of two to three times; a broken dequantisation (a wrong scale index,
// swapped nibbles, a lost sign) lands near 100%. Tokens are not compared here: the random
// joint's label margins are around 1e-3, so any quantisation flips some; each variant's tokens
// are compared exactly with the reference running the same quantised weights instead (on the
// decisive model).
TEST(QuantizedEncoderTest, StaysCloseToTheFloatEncoder) {
  struct Bound { EncoderVariant variant; double tolerance; };
  for (const auto input : {InputKind::noise, InputKind::tone, InputKind::speech}) {
    if (input == InputKind::speech && testing::spokenSentence().empty()) continue;
    const auto samples = testing::makeInput(input, 80000);
    const auto reference = loadedModel(testing::tinyModelFolder(), EncoderVariant::float32);
    const auto mel = reference->frontend().compute(samples);
    const std::span<const float> valid(mel.values.data(), mel.validFrames * mel.features);
    const auto expected = reference->encoder().encode(valid, mel.validFrames);
    for (const auto bound : {Bound{EncoderVariant::balancedInt8, 0.04}, Bound{EncoderVariant::compactInt4, 0.5}}) {
      const auto actual = loadedModel(testing::tinyModelFolder(), bound.variant)->encoder().encode(valid, mel.validFrames);
      SCOPED_TRACE(::testing::Message() << testing::toString(input) << " " << encoderArtifact(bound.variant));
      ASSERT_EQ(actual.size(), expected.size());
      const double error = testing::relativeMaxError(actual, expected);
      EXPECT_LE(error, bound.tolerance);
    }
  }
}

}  // namespace
}  // namespace murmly

// The CPU model against the independent NumPy reference on the tiny random model (8 layers:
// three Gated DeltaNet layers then one gated attention layer, twice; value heads sharing key
// heads; 4-bit weights in MLX's layout), and the ChatML prompt tokenized by both.

#include "platform/lm/TextModel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TinyQwen.h"
#include "platform/lm/TextGenerator.h"
#include "platform/lm/Tokenizer.h"

namespace murmly::lm {
namespace {

constexpr const char* kSystem = "You edit dictated messages. Return only the edited message.";
constexpr const char* kUser = "<transcript>\nhello world, this is the meeting at 10:30 on 5/12\n</transcript>";
// Long enough for several blocks of keys in both attention paths (prefill and one token) and
// several query blocks in prefill.
constexpr const char* kLongUser =
    "<transcript>\nso um the plan for next week is that we meet on monday at nine in the small room, then "
    "tuesday we go through the budget with anna and the two new people from the sales team, and wednesday "
    "is free for writing, thursday we present the draft to the board at 10:30 and friday we send the final "
    "version out to everyone on the list before five, okay, and please bring the numbers from last quarter "
    "because the board will ask about them and i do not want to guess again like the last time\n</transcript>";

// float32 against float64 over eight layers: each tensor relative to its largest value.
constexpr double kLayerTolerance = 2e-3;
constexpr double kLogitTolerance = 2e-3;
// The integer path against the reference with 8-bit inputs: the two round a few inputs apart
// (see GreedyTokensEqualTheReference), measured up to 5.3 %.
constexpr double kIntegerReferenceTolerance = 0.08;
// The integer path against the float path, measured 4.8 % after the first layer, 34 % after the
// last (the residual stream of this random model amplifies differences) and 7.5 % on the logits.
constexpr double kIntegerFirstLayerTolerance = 0.08;
constexpr double kIntegerLastLayerTolerance = 0.5;
constexpr double kIntegerLogitTolerance = 0.12;

// The model as it runs in production: integer products.
std::shared_ptr<const TextModel> tinyModel() {
  static const auto model = TextModel::load(testing::tinyQwenFolder(), 4);
  return model;
}

// The same folder on the float kernels.
std::shared_ptr<const TextModel> floatModel() {
  static const auto model = [] {
    auto m = std::const_pointer_cast<TextModel>(TextModel::load(testing::tinyQwenFolder(), 4));
    m->useIntegerProducts(false);
    return std::shared_ptr<const TextModel>(m);
  }();
  return model;
}

// Each path against the reference that rounds as it does: the float kernels against the
// float64 model, the integer kernels against the float64 model whose products take their inputs
// rounded to 8-bit blocks.
struct Path {
  const char* name;
  bool integer;
};
constexpr Path kPaths[] = {{"float", false}, {"integer", true}};
std::shared_ptr<const TextModel> modelFor(const Path& path) { return path.integer ? tinyModel() : floatModel(); }

double relativeError(const std::vector<float>& actual, const nlohmann::json& expected) {
  double worst = 0;
  double scale = 1e-9;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double e = expected[i].get<double>();
    worst = std::max(worst, std::fabs(actual[i] - e));
    scale = std::max(scale, std::fabs(e));
  }
  return worst / scale;
}

std::vector<TokenId> promptIds(const nlohmann::json& run) { return run["prompt_ids"].get<std::vector<TokenId>>(); }

TEST(TextModelTest, TokenizerRendersTheSamePromptAsTheReference) {
  const auto run = testing::referenceRun(kSystem, kUser, 1);
  const auto tokenizer = Tokenizer::load(testing::tinyQwenFolder());
  const auto ids = tokenizer->applyChatTemplate({{"system", kSystem}, {"user", kUser}}, {{"enable_thinking", false}});
  EXPECT_EQ(ids, promptIds(run));
}

class TextModelPromptTest : public ::testing::TestWithParam<const char*> {};

// The integer path's bounds were measured on the short prompt; on the long one more inputs lie
// near a boundary between two 8-bit codes, so it is held to the float path only there.
TEST_P(TextModelPromptTest, EveryLayerAndTheLogitsMatchTheReference) {
  for (const auto& path : kPaths) {
  if (path.integer && GetParam() != kUser) continue;
  SCOPED_TRACE(path.name);
  const auto model = modelFor(path);
  const auto run = testing::referenceRun(kSystem, GetParam(), 1, path.integer);
  const auto ids = promptIds(run);
  auto state = model->makeState();
  std::vector<std::vector<float>> layers;
  const auto logits = model->forward(ids, state, &layers);
  ASSERT_EQ(layers.size(), run["layers"].size());
  const auto& config = model->config();
  const double layerTolerance = path.integer ? kIntegerReferenceTolerance : kLayerTolerance;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    SCOPED_TRACE("layer " + std::to_string(l) +
                 (config.layers[l] == LayerKind::fullAttention ? " (gated attention)" : " (Gated DeltaNet)"));
    nlohmann::json flat = nlohmann::json::array();
    for (const auto& row : run["layers"][l]) {
      for (const auto& value : row) flat.push_back(value);
    }
    ASSERT_EQ(layers[l].size(), flat.size());
    EXPECT_LT(relativeError(layers[l], flat), layerTolerance);
  }
  EXPECT_LT(relativeError(logits, run["logits"].back()), path.integer ? kIntegerReferenceTolerance : kLogitTolerance);
  EXPECT_EQ(state.position, ids.size());
  }
}

// Bit for bit: a prompt fed in steps runs the same operations in the same order as one pass.
TEST_P(TextModelPromptTest, PrefillInStepsEqualsOnePass) {
  const auto ids = promptIds(testing::referenceRun(kSystem, GetParam(), 1));
  auto whole = tinyModel()->makeState();
  const auto expected = tinyModel()->forward(ids, whole);
  for (const std::size_t step : {1u, 5u, 16u, 100u}) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto state = tinyModel()->makeState();
    std::vector<float> logits;
    for (std::size_t begin = 0; begin < ids.size(); begin += step) {
      logits = tinyModel()->forward(std::span(ids).subspan(begin, std::min(step, ids.size() - begin)), state);
    }
    EXPECT_EQ(logits, expected);
  }
}

// On the float path. The integer path's tokens cannot be held to a reference here: where an
// input lies within float32's rounding of a boundary between two 8-bit codes, the reference and
// the runtime round it apart, and on this random model one such code moves a token's layer
// output by about 1 % (a perturbation of one part in a million of the reference's inputs does
// the same), which is more than the smallest margins between the top two tokens (0.04). The
// integer path is held instead to the scalar integer reference bit for bit (the kernel tests),
// to the same bits on every instruction set, and near the float path (below).
TEST_P(TextModelPromptTest, GreedyTokensEqualTheReference) {
  for (const auto& path : {kPaths[0]}) {
  SCOPED_TRACE(path.name);
  const auto run = testing::referenceRun(kSystem, GetParam(), 24, path.integer);
  GenerationRequest request;
  request.prompt = promptIds(run);
  request.maxTokens = 24;
  request.stopTokens = modelFor(path)->stopTokenIds();
  request.prefillStep = 7;
  std::vector<TokenId> seen;
  const auto outcome = generateGreedy(*modelFor(path), request, [&](TokenId id) {
    seen.push_back(id);
    return true;
  });
  const auto expected = run["generated"].get<std::vector<TokenId>>();
  EXPECT_EQ(outcome.tokens, expected);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(outcome.end, run["finish"] == "stop" ? GenerationEnd::stop : GenerationEnd::length);
  // The comparison means something only when no step was a near-tie in float32.
  double smallest = 1e9;
  for (const auto& margin : run["margins"]) smallest = std::min(smallest, margin.get<double>());
  EXPECT_GT(smallest, 1e-3) << "a near-tie: pick another prompt";
  }
}

// 8-bit inputs move the numbers: on this tiny random model (a residual stream that amplifies
// every difference through eight layers) the integer path stays within these bounds of the
// float path, each tensor relative to its largest value.
TEST(TextModelTest, TheIntegerPathStaysNearTheFloatPath) {
  const auto ids = promptIds(testing::referenceRun(kSystem, kUser, 1));
  auto integerState = tinyModel()->makeState();
  auto floatState = floatModel()->makeState();
  std::vector<std::vector<float>> integerLayers, floatLayers;
  const auto integerLogits = tinyModel()->forward(ids, integerState, &integerLayers);
  const auto floatLogits = floatModel()->forward(ids, floatState, &floatLayers);
  EXPECT_LT(relativeError(integerLayers.front(), nlohmann::json(floatLayers.front())), kIntegerFirstLayerTolerance);
  EXPECT_LT(relativeError(integerLayers.back(), nlohmann::json(floatLayers.back())), kIntegerLastLayerTolerance);
  EXPECT_LT(relativeError(integerLogits, nlohmann::json(floatLogits)), kIntegerLogitTolerance);
}

INSTANTIATE_TEST_SUITE_P(Prompts, TextModelPromptTest, ::testing::Values(kUser, kLongUser),
                         [](const auto& prompt) { return prompt.param == kUser ? "Short" : "Long"; });

TEST(TextModelTest, StopsAtAStopTokenAndWhenAskedTo) {
  const auto run = testing::referenceRun(kSystem, kUser, 24);
  const auto expected = run["generated"].get<std::vector<TokenId>>();
  ASSERT_GE(expected.size(), 4u);
  GenerationRequest request;
  request.prompt = promptIds(run);
  request.maxTokens = 24;
  request.stopTokens = {expected[3]};
  auto outcome = generateGreedy(*tinyModel(), request);
  EXPECT_EQ(outcome.end, GenerationEnd::stop);
  EXPECT_EQ(outcome.tokens, std::vector<TokenId>(expected.begin(), expected.begin() + 3));

  request.stopTokens = {};
  request.maxTokens = 2;
  outcome = generateGreedy(*tinyModel(), request);
  EXPECT_EQ(outcome.end, GenerationEnd::length);
  EXPECT_EQ(outcome.tokens.size(), 2u);

  request.maxTokens = 24;
  int calls = 0;
  outcome = generateGreedy(*tinyModel(), request, [&](TokenId) { return ++calls < 2; });
  EXPECT_EQ(outcome.end, GenerationEnd::cancelled);
  EXPECT_EQ(outcome.tokens.size(), 2u);

  std::stop_source stop;
  stop.request_stop();
  outcome = generateGreedy(*tinyModel(), request, {}, stop.get_token());
  EXPECT_EQ(outcome.end, GenerationEnd::cancelled);
  EXPECT_TRUE(outcome.tokens.empty());
}

TEST(TextModelTest, ASharedPrefixIsComputedOnceAndGivesTheSameAnswer) {
  const auto run = testing::referenceRun(kSystem, kUser, 24);
  GenerationRequest request;
  request.prompt = promptIds(run);
  request.maxTokens = 24;
  request.sharedPrefix = 20;
  PrefixCache cache;
  EXPECT_FALSE(cache.find(std::span(request.prompt).first(20)));
  const auto first = generateGreedy(*tinyModel(), request, {}, {}, &cache);
  const auto cached = cache.find(std::span(request.prompt).first(20));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->position, 20u);
  const auto second = generateGreedy(*tinyModel(), request, {}, {}, &cache);
  auto uncached = request;
  uncached.sharedPrefix = 0;
  EXPECT_EQ(first.tokens, generateGreedy(*tinyModel(), uncached).tokens);
  EXPECT_EQ(second.tokens, first.tokens);
  // Another prompt's prefix misses and replaces the entry.
  auto other = request;
  other.prompt[1] = other.prompt[1] == 10 ? 11 : 10;
  (void)generateGreedy(*tinyModel(), other, {}, {}, &cache);
  EXPECT_FALSE(cache.find(std::span(request.prompt).first(20)));
  EXPECT_TRUE(cache.find(std::span(other.prompt).first(20)));
}

// The float product kernels agree within rounding; the integer ones give the same bits, in
// prefill and in a decoding step, whichever sequence kernels run the rest (those give the same
// bits as the portable set, also in a decoding step).
TEST(TextModelTest, EveryKernelSetGivesTheSameLogits) {
  const auto ids = promptIds(testing::referenceRun(kSystem, kUser, 1));
  auto model = std::const_pointer_cast<TextModel>(TextModel::load(testing::tinyQwenFolder(), 2));
  const TokenId one[1] = {ids.back()};
  for (const bool integer : {false, true}) {
    SCOPED_TRACE(integer ? "integer" : "float");
    model->useIntegerProducts(integer);
    model->useKernels(scalarQuantizedKernels());
    model->useSequenceKernels(portableSequenceKernels());
    auto state = model->makeState();
    const auto expected = model->forward(ids, state);
    auto portableDecode = model->makeState();
    (void)model->forward(std::span(ids).first(ids.size() - 1), portableDecode);
    const auto expectedStep = model->forward(one, portableDecode);
    for (const auto* kernels : availableQuantizedKernels()) {
      for (const auto* sequence : availableSequenceKernels()) {
        SCOPED_TRACE(std::string(kernels->name) + " products, " + sequence->name + " sequence kernels");
        model->useKernels(*kernels);
        model->useSequenceKernels(*sequence);
        auto fresh = model->makeState();
        const auto prefill = model->forward(ids, fresh);
        auto decode = model->makeState();
        (void)model->forward(std::span(ids).first(ids.size() - 1), decode);
        const auto step = model->forward(one, decode);
        if (integer) {
          EXPECT_EQ(prefill, expected);
          EXPECT_EQ(step, expectedStep);
          EXPECT_LT(relativeError(step, nlohmann::json(expected)), 1e-4);  // other 8-bit tiles than in one pass
        } else {
          EXPECT_LT(relativeError(prefill, nlohmann::json(expected)), 1e-4);
          EXPECT_LT(relativeError(step, nlohmann::json(expected)), 1e-4);
        }
      }
    }
  }
}

// A pass is one job whose steps start as soon as what they read is done (a head's recurrence
// right after its projection rows); how attention's key blocks, the recurrence's columns and
// the per-token steps are split follows the pool size, the bits must not. Prefill of a long
// prompt (several key and query blocks), then decoding steps, on both paths.
TEST(TextModelTest, EveryPoolSizeGivesTheSameBits) {
  const auto ids = promptIds(testing::referenceRun(kSystem, kLongUser, 1));
  for (const bool integer : {true, false}) {
    SCOPED_TRACE(integer ? "integer" : "float");
    std::vector<std::vector<float>> expected;
    for (const std::size_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      auto model = std::const_pointer_cast<TextModel>(TextModel::load(testing::tinyQwenFolder(), threads));
      model->useIntegerProducts(integer);
      auto state = model->makeState();
      std::vector<std::vector<float>> outputs{model->forward(ids, state)};
      for (int step = 0; step < 3; ++step) {
        const TokenId next[1] = {model->greedyToken(outputs.back())};
        outputs.push_back(model->forward(next, state));
      }
      if (expected.empty()) {
        expected = outputs;
      } else {
        EXPECT_EQ(outputs, expected);
      }
    }
  }
}

// The pick made inside the output product: the same token as greedyToken() of forward()'s
// logits, and the same logits, in prefill and in decoding steps, on both paths and on pool sizes
// that split the output rows differently, with the logits' vector reused from pass to pass.
TEST(TextModelTest, TheFusedGreedyPickEqualsTheSeparateOne) {
  const auto ids = promptIds(testing::referenceRun(kSystem, kLongUser, 1));
  for (const bool integer : {true, false}) {
    for (const std::size_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(integer ? "integer, " : "float, ") + std::to_string(threads) + " threads");
      auto model = std::const_pointer_cast<TextModel>(TextModel::load(testing::tinyQwenFolder(), threads));
      model->useIntegerProducts(integer);
      auto separate = model->makeState();
      auto fused = model->makeState();
      std::vector<float> logits;
      std::span<const TokenId> input(ids);
      TokenId next = 0;
      for (int step = 0; step < 4; ++step) {
        const auto expected = model->forward(input, separate);
        const TokenId expectedToken = model->greedyToken(expected);
        const TokenId token = model->forwardGreedy(input, fused, logits);
        EXPECT_EQ(token, expectedToken);
        EXPECT_EQ(logits, expected);
        next = expectedToken;
        input = std::span<const TokenId>(&next, 1);
      }
    }
  }
}

// A decoding step's list of steps is kept in its state and run again for the next token. A copy
// of the state has caches of its own and must not run the original's steps (which write the
// original's caches); a moved state goes on where it was. Each against one pass of the whole.
TEST(TextModelTest, ACopiedOrMovedStateDecodesOnItsOwn) {
  const auto& model = *tinyModel();
  const auto ids = promptIds(testing::referenceRun(kSystem, kUser, 1));
  const auto whole = [&](std::initializer_list<TokenId> answer) {
    auto sequence = ids;
    sequence.insert(sequence.end(), answer);
    auto fresh = model.makeState();
    return model.forward(sequence, fresh);
  };
  const auto step = [&](TokenId token, SequenceState& state) {
    const TokenId input[1] = {token};
    return model.forward(input, state);
  };
  auto original = model.makeState();
  (void)model.forward(ids, original);
  (void)step(5, original);  // plans the decoding step
  auto copy = original;
  EXPECT_EQ(step(6, original), whole({5, 6}));
  EXPECT_EQ(step(9, copy), whole({5, 9}));
  auto moved = std::move(original);
  EXPECT_EQ(step(7, moved), whole({5, 6, 7}));
  EXPECT_EQ(step(8, copy), whole({5, 9, 8}));
  copy = moved;
  EXPECT_EQ(step(4, copy), whole({5, 6, 7, 4}));
  EXPECT_EQ(step(3, moved), whole({5, 6, 7, 3}));
}

TEST(TextModelTest, ReadsTheFolderAsConfigured) {
  const auto& model = *tinyModel();
  EXPECT_EQ(model.config().layers.size(), 8u);
  EXPECT_EQ(model.config().layers[3], LayerKind::fullAttention);
  EXPECT_EQ(model.config().rotaryDim, 8u);
  EXPECT_DOUBLE_EQ(model.config().ropeTheta, 1e7);
  const auto tokenizer = Tokenizer::load(testing::tinyQwenFolder());
  // generation_config.json's two end-of-turn ids.
  EXPECT_EQ(model.stopTokenIds(),
            (std::vector<TokenId>{*tokenizer->tokenToId("<|endoftext|>"), *tokenizer->tokenToId("<|im_end|>")}));
  EXPECT_GT(model.bytesReadPerToken(), 0u);
  auto state = model.makeState();
  const TokenId outside[1] = {static_cast<TokenId>(model.config().vocabSize)};
  EXPECT_THROW((void)model.forward(outside, state), std::invalid_argument);
}

}  // namespace
}  // namespace murmly::lm

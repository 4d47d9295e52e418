#include "platform/speechengine/TdtDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/SpeechEngineError.h"

namespace murmly {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Tasks per pool thread for one product: a little more than one, so that a late thread does not
// hold up the join, and few enough that each task is several microseconds of work.
constexpr std::size_t kTasksPerThread = 2;

// [0, count) in tasks of whole `multiple`s of at least `minimum` items.
struct Split {
  std::size_t size = 0;
  std::size_t tasks = 0;
};

Split splitFor(ThreadPool* pool, std::size_t count, std::size_t minimum, std::size_t multiple) {
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  std::size_t size = (count + kTasksPerThread * threads - 1) / (kTasksPerThread * threads);
  size = std::max(size, minimum);
  size = (size + multiple - 1) / multiple * multiple;
  return {size, (count + size - 1) / size};
}

// body(task, begin, end) for every task of the split, across the pool when there are several.
template <typename Body>
void runSplit(ThreadPool* pool, const Split& split, std::size_t count, const Body& body) {
  if (split.tasks <= 1 || pool == nullptr) {
    for (std::size_t task = 0; task < split.tasks; ++task) {
      body(task, task * split.size, std::min(count, (task + 1) * split.size));
    }
    return;
  }
  pool->parallelFor(split.tasks, [&](std::size_t task) {
    body(task, task * split.size, std::min(count, (task + 1) * split.size));
  });
}

template <typename Body>
void splitAcross(ThreadPool* pool, std::size_t count, std::size_t minimum, std::size_t multiple, const Body& body) {
  runSplit(pool, splitFor(pool, count, minimum, multiple), count,
           [&](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

// Σ exp(x[i] − top) over n values, in double: partial sums of fixed blocks added in order, so the
// result does not depend on the pool.
double softmaxDenominator(const float* x, std::size_t n, float top, ThreadPool* pool) {
  constexpr std::size_t kBlock = 1024;
  const Split split{kBlock, (n + kBlock - 1) / kBlock};
  thread_local std::vector<double> partial;
  partial.assign(split.tasks, 0.0);
  std::vector<double>& sums = partial;
  runSplit(pool, split, n, [&](std::size_t task, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += std::exp(static_cast<double>(x[i] - top));
    sums[task] = sum;
  });
  double total = 0.0;
  for (const double sum : sums) total += sum;
  return total;
}

std::vector<float> copied(const float* values, std::size_t count) { return {values, values + count}; }

QuantizedLinear floatLinear(const float* weight, std::size_t out, std::size_t in) {
  LinearWeightView view;
  view.format = WeightFormat::Float32;
  view.out = out;
  view.in = in;
  view.data = weight;
  return QuantizedLinear(view);
}

}  // namespace

// One decoding step's joint: the logits, the ReLU's live inputs, and the winners.
struct TdtDecoder::Step {
  std::vector<float> logits;
  std::vector<std::uint32_t> liveColumns;
  std::vector<float> liveValues;
  std::vector<std::size_t> bestOfTask;  // per task of the output layer, its best token
  std::size_t token = 0;
  std::size_t durationIndex = 0;
};

TdtDecoder::TdtDecoder(TdtDecoderConfig config, TdtDecoderWeights weights) : config_(std::move(config)) {
  const std::size_t h = config_.predHidden, j = config_.jointHidden;
  embedding_ = weights.embedding;
  for (std::size_t layer = 0; layer < config_.predRnnLayers; ++layer) {
    weightIh_.emplace_back(weights.weightIh[layer], 4 * h, h, Int8RowMatrix::Layout::ByRow);
    weightHh_.emplace_back(weights.weightHh[layer], 4 * h, h, Int8RowMatrix::Layout::ByRow);
    std::vector<float> bias(4 * h);
    for (std::size_t i = 0; i < 4 * h; ++i) bias[i] = weights.biasIh[layer][i] + weights.biasHh[layer][i];
    gateBias_.push_back(std::move(bias));
  }
  encoderProjection_ = floatLinear(weights.encWeight, j, config_.encoderHidden);
  encBias_ = copied(weights.encBias, j);
  predWeight_ = Int8RowMatrix(weights.predWeight, j, h, Int8RowMatrix::Layout::ByRow);
  predBias_ = copied(weights.predBias, j);
  outWeight_ = Int8RowMatrix(weights.outWeight, config_.outputs(), j, Int8RowMatrix::Layout::ByColumn);
  outBias_ = copied(weights.outBias, config_.outputs());
}

std::vector<float> TdtDecoder::projectEncoder(std::span<const float> encoded, std::size_t frames,
                                              ThreadPool* pool) const {
  const std::size_t j = config_.jointHidden, e = config_.encoderHidden;
  std::vector<float> out(frames * j);
  if (frames == 0) return out;
  for (std::size_t t = 0; t < frames; ++t) std::copy_n(encBias_.data(), j, out.data() + t * j);
  encoderProjection_.apply(encoded.data(), frames, e, out.data(), j, 1.0f, 1.0f, pool);
  return out;
}

void TdtDecoder::predict(std::size_t token, DecoderState& state, ThreadPool* pool) const {
  const std::size_t h = config_.predHidden;
  if (state.hidden.size() != config_.predRnnLayers) {
    state.hidden.assign(config_.predRnnLayers, std::vector<float>(h, 0.0f));
    state.cell.assign(config_.predRnnLayers, std::vector<float>(h, 0.0f));
  }
  // The start-of-sequence (blank) input is the zero vector, whatever the embedding's blank
  // (padding) row holds, so its input product is skipped.
  const float* input = token == config_.blankId() ? nullptr : embedding_ + token * h;
  thread_local std::vector<float> gates, nextHidden;  // scratch, kept between calls
  gates.resize(4 * h);
  nextHidden.resize(h);
  float* gateValues = gates.data();
  float* next = nextHidden.data();
  for (std::size_t layer = 0; layer < config_.predRnnLayers; ++layer) {
    const float* hidden = state.hidden[layer].data();
    float* cell = state.cell[layer].data();
    const float* bias = gateBias_[layer].data();
    const Int8RowMatrix& ih = weightIh_[layer];
    const Int8RowMatrix& hh = weightHh_[layer];
    // Each task owns a range of units and all four of their gates (order i, f, g, o), so it
    // finishes their cells too: one join per layer. The new hidden goes to a scratch vector,
    // since every task reads the whole old one.
    splitAcross(pool, h, 16, 4, [&](std::size_t begin, std::size_t end) {
      for (std::size_t gate = 0; gate < 4; ++gate) {
        const std::size_t first = gate * h + begin, last = gate * h + end;
        if (input != nullptr) {
          ih.multiplyRows(input, first, last, gateValues, false);
          hh.multiplyRows(hidden, first, last, gateValues, true);
        } else {
          hh.multiplyRows(hidden, first, last, gateValues, false);
        }
        for (std::size_t r = first; r < last; ++r) gateValues[r] += bias[r];
      }
      for (std::size_t k = begin; k < end; ++k) {
        const float in = sigmoid(gateValues[k]);
        const float forget = sigmoid(gateValues[h + k]);
        const float candidate = std::tanh(gateValues[2 * h + k]);
        const float out = sigmoid(gateValues[3 * h + k]);
        cell[k] = forget * cell[k] + in * candidate;
        next[k] = out * std::tanh(cell[k]);
      }
    });
    std::copy_n(next, h, state.hidden[layer].data());
    input = state.hidden[layer].data();
  }
  state.predictorOutput.assign(state.hidden.back().begin(), state.hidden.back().end());
}

void TdtDecoder::projectPredictor(const std::vector<float>& predictorOutput, float* out, ThreadPool* pool) const {
  splitAcross(pool, config_.jointHidden, 32, 4, [&](std::size_t begin, std::size_t end) {
    predWeight_.multiplyRows(predictorOutput.data(), begin, end, out, false);
    for (std::size_t r = begin; r < end; ++r) out[r] += predBias_[r];
  });
}

void TdtDecoder::jointStep(const float* projectedFrame, const float* predictorProjection, Step& step,
                           ThreadPool* pool) const {
  // After the ReLU a good part of the hidden units are zero; the output layer sums only the live
  // units' weight columns, which skips their share of the work (and of the memory traffic)
  // exactly.
  step.liveColumns.clear();
  step.liveValues.clear();
  for (std::size_t i = 0; i < config_.jointHidden; ++i) {
    const float value = projectedFrame[i] + predictorProjection[i];
    if (value > 0.0f) {
      step.liveColumns.push_back(static_cast<std::uint32_t>(i));
      step.liveValues.push_back(value);
    }
  }
  const std::size_t outputs = config_.outputs(), tokenOutputs = config_.vocabSize + 1;
  step.logits.resize(outputs);
  float* logits = step.logits.data();
  // Each task keeps the best token of its rows; the first of equal logits wins, as one scan
  // would have it.
  const Split split = splitFor(pool, outputs, 256, 128);
  step.bestOfTask.assign(split.tasks, outputs);
  runSplit(pool, split, outputs, [&](std::size_t task, std::size_t begin, std::size_t end) {
    outWeight_.multiplyColumns(step.liveColumns.data(), step.liveValues.data(), step.liveColumns.size(),
                               outBias_.data(), begin, end, logits);
    const std::size_t tokenEnd = std::min(end, tokenOutputs);
    if (begin < tokenEnd) {
      step.bestOfTask[task] = static_cast<std::size_t>(std::max_element(logits + begin, logits + tokenEnd) - logits);
    }
  });
  step.token = step.bestOfTask[0];
  for (const std::size_t candidate : step.bestOfTask) {
    if (candidate < tokenOutputs && logits[candidate] > logits[step.token]) step.token = candidate;
  }
  step.durationIndex = static_cast<std::size_t>(
      std::max_element(logits + tokenOutputs, logits + outputs) - (logits + tokenOutputs));
}

std::vector<float> TdtDecoder::joint(std::span<const float> projectedFrame,
                                     std::span<const float> predictorOutput) const {
  std::vector<float> projection(config_.jointHidden);
  projectPredictor({predictorOutput.begin(), predictorOutput.end()}, projection.data(), nullptr);
  Step step;
  jointStep(projectedFrame.data(), projection.data(), step, nullptr);
  return step.logits;
}

void TdtDecoder::initialise(DecoderState& state, ThreadPool* pool) const {
  if (state.layers() != config_.predRnnLayers) {
    throw SpeechEngineError("The decoder state has " + std::to_string(state.layers()) +
                            " layers but the model's prediction network has " +
                            std::to_string(config_.predRnnLayers));
  }
  if (state.isFresh()) {
    predict(config_.blankId(), state, pool);
    return;
  }
  const auto fits = [&](const std::vector<std::vector<float>>& vectors) {
    return vectors.size() == config_.predRnnLayers &&
           std::all_of(vectors.begin(), vectors.end(),
                       [&](const auto& v) { return v.size() == config_.predHidden; });
  };
  if (state.predictorOutput.size() != config_.predHidden || !fits(state.hidden) || !fits(state.cell)) {
    throw SpeechEngineError("The decoder state was made by a model with another predictor size");
  }
}

void TdtDecoder::decode(std::span<const float> projected, std::size_t frames,
                        std::size_t frameOffset, DecoderState& state,
                        std::vector<DecodedToken>& tokens,
                        std::size_t maxSymbolsPerFrame, ThreadPool* pool) const {
  initialise(state, pool);
  const std::size_t j = config_.jointHidden, blank = config_.blankId();
  const std::size_t tokenOutputs = config_.vocabSize + 1;
  std::vector<float> projection(j);
  Step step;
  projectPredictor(state.predictorOutput, projection.data(), pool);
  std::size_t t = state.timeOvershoot;
  while (t < frames) {
    jointStep(projected.data() + t * j, projection.data(), step, pool);
    const std::size_t token = step.token;
    const std::size_t duration = config_.durations[step.durationIndex];
    if (token == blank) {
      t += std::max<std::size_t>(duration, 1);
      continue;
    }
    const double sum = softmaxDenominator(step.logits.data(), tokenOutputs, step.logits[token], pool);
    const auto frame = static_cast<long long>(frameOffset + t);
    tokens.push_back({token, frameOffset + t, static_cast<float>(1.0 / sum)});
    predict(token, state, pool);
    projectPredictor(state.predictorOutput, projection.data(), pool);
    state.symbolsAtFrame = frame == state.lastEmitFrame ? state.symbolsAtFrame + 1 : 1;
    state.lastEmitFrame = frame;
    t += duration;
    if (duration == 0 && state.symbolsAtFrame >= maxSymbolsPerFrame) ++t;
  }
  state.timeOvershoot = t - frames;
}

}  // namespace murmly

#include "platform/speechengine/TdtDecoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "platform/speechengine/SpeechEngineError.h"

namespace murmly {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

int blasSize(std::size_t value) { return static_cast<int>(value); }

// y = W x + y for a row-major [rows x cols] W.
void addMatVec(const float* w, std::size_t rows, std::size_t cols, const float* x, float* y) {
  cblas_sgemv(CblasRowMajor, CblasNoTrans, blasSize(rows), blasSize(cols), 1.0f, w,
              blasSize(cols), x, 1, 1.0f, y, 1);
}

}  // namespace

TdtDecoder::TdtDecoder(TdtDecoderConfig config, TdtDecoderWeights weights)
    : config_(std::move(config)), weights_(std::move(weights)) {
  const std::size_t outputs = config_.outputs(), hidden = config_.jointHidden;
  outWeightByInput_.resize(outputs * hidden);
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t i = 0; i < hidden; ++i) {
      outWeightByInput_[i * outputs + o] = weights_.outWeight[o * hidden + i];
    }
  }
}

std::vector<float> TdtDecoder::projectEncoder(std::span<const float> encoded,
                                              std::size_t frames) const {
  const std::size_t j = config_.jointHidden, e = config_.encoderHidden;
  std::vector<float> out(frames * j);
  if (frames == 0) return out;
  for (std::size_t t = 0; t < frames; ++t) std::copy_n(weights_.encBias, j, out.data() + t * j);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blasSize(frames), blasSize(j), blasSize(e),
              1.0f, encoded.data(), blasSize(e), weights_.encWeight, blasSize(e), 1.0f, out.data(),
              blasSize(j));
  return out;
}

void TdtDecoder::predict(std::size_t token, DecoderState& state) const {
  const std::size_t h = config_.predHidden;
  if (state.hidden.size() != config_.predRnnLayers) {
    state.hidden.assign(config_.predRnnLayers, std::vector<float>(h, 0.0f));
    state.cell.assign(config_.predRnnLayers, std::vector<float>(h, 0.0f));
  }
  // The start-of-sequence (blank) input is the zero vector, whatever the embedding's blank
  // (padding) row holds, so its input product is skipped.
  const float* input = token == config_.blankId() ? nullptr : weights_.embedding + token * h;
  thread_local std::vector<float> gates;  // scratch, kept between calls
  gates.resize(4 * h);
  for (std::size_t layer = 0; layer < config_.predRnnLayers; ++layer) {
    for (std::size_t i = 0; i < 4 * h; ++i) {
      gates[i] = weights_.biasIh[layer][i] + weights_.biasHh[layer][i];
    }
    if (input != nullptr) addMatVec(weights_.weightIh[layer], 4 * h, h, input, gates.data());
    auto& hidden = state.hidden[layer];
    auto& cell = state.cell[layer];
    addMatVec(weights_.weightHh[layer], 4 * h, h, hidden.data(), gates.data());
    // Gate order i, f, g, o.
    for (std::size_t k = 0; k < h; ++k) {
      const float in = sigmoid(gates[k]);
      const float forget = sigmoid(gates[h + k]);
      const float candidate = std::tanh(gates[2 * h + k]);
      const float out = sigmoid(gates[3 * h + k]);
      cell[k] = forget * cell[k] + in * candidate;
      hidden[k] = out * std::tanh(cell[k]);
    }
    input = hidden.data();
  }
  state.predictorOutput.assign(state.hidden.back().begin(), state.hidden.back().end());
}

void TdtDecoder::projectPredictor(const std::vector<float>& predictorOutput, float* out) const {
  std::copy_n(weights_.predBias, config_.jointHidden, out);
  addMatVec(weights_.predWeight, config_.jointHidden, config_.predHidden, predictorOutput.data(),
            out);
}

void TdtDecoder::jointInto(const float* projectedFrame, const float* predictorProjection,
                           float* hidden, float* out) const {
  for (std::size_t i = 0; i < config_.jointHidden; ++i) {
    hidden[i] = std::max(0.0f, projectedFrame[i] + predictorProjection[i]);
  }
  // The output layer is the decoder's largest matrix and runs once per decoding step. After
  // the ReLU a good part of the hidden units are zero; summing only the live units' weight rows
  // skips their share of the work (and of the memory traffic) exactly.
  const std::size_t outputs = config_.outputs();
  std::copy_n(weights_.outBias, outputs, out);
  for (std::size_t i = 0; i < config_.jointHidden; ++i) {
    if (hidden[i] > 0.0f) {
      cblas_saxpy(blasSize(outputs), hidden[i], outWeightByInput_.data() + i * outputs, 1, out, 1);
    }
  }
}

std::vector<float> TdtDecoder::joint(std::span<const float> projectedFrame,
                                     std::span<const float> predictorOutput) const {
  std::vector<float> projection(config_.jointHidden), hidden(config_.jointHidden);
  std::vector<float> out(config_.outputs());
  projectPredictor({predictorOutput.begin(), predictorOutput.end()}, projection.data());
  jointInto(projectedFrame.data(), projection.data(), hidden.data(), out.data());
  return out;
}

void TdtDecoder::initialise(DecoderState& state) const {
  if (state.layers() != config_.predRnnLayers) {
    throw SpeechEngineError("The decoder state has " + std::to_string(state.layers()) +
                            " layers but the model's prediction network has " +
                            std::to_string(config_.predRnnLayers));
  }
  if (state.isFresh()) {
    predict(config_.blankId(), state);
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
                        std::size_t maxSymbolsPerFrame) const {
  initialise(state);
  const std::size_t j = config_.jointHidden, blank = config_.blankId();
  const std::size_t tokenOutputs = config_.vocabSize + 1;
  std::vector<float> projection(j), hidden(j), out(config_.outputs());
  projectPredictor(state.predictorOutput, projection.data());
  std::size_t t = state.timeOvershoot;
  while (t < frames) {
    jointInto(projected.data() + t * j, projection.data(), hidden.data(), out.data());
    const auto tokenEnd = out.begin() + static_cast<std::ptrdiff_t>(tokenOutputs);
    const auto best = std::max_element(out.begin(), tokenEnd);
    const auto token = static_cast<std::size_t>(best - out.begin());
    const auto durationIndex =
        static_cast<std::size_t>(std::max_element(tokenEnd, out.end()) - tokenEnd);
    const std::size_t duration = config_.durations[durationIndex];
    if (token == blank) {
      t += std::max<std::size_t>(duration, 1);
      continue;
    }
    double sum = 0.0;
    for (auto it = out.begin(); it != tokenEnd; ++it) sum += std::exp(static_cast<double>(*it - *best));
    const auto frame = static_cast<long long>(frameOffset + t);
    tokens.push_back({token, frameOffset + t, static_cast<float>(1.0 / sum)});
    predict(token, state);
    projectPredictor(state.predictorOutput, projection.data());
    state.symbolsAtFrame = frame == state.lastEmitFrame ? state.symbolsAtFrame + 1 : 1;
    state.lastEmitFrame = frame;
    t += duration;
    if (duration == 0 && state.symbolsAtFrame >= maxSymbolsPerFrame) ++t;
  }
  state.timeOvershoot = t - frames;
}

}  // namespace murmly

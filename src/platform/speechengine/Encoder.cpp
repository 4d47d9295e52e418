#include "platform/speechengine/Encoder.h"

#include <string>

#include "platform/speechengine/Attention.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/ModelLoadError.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

namespace {

const EncoderConfig& validated(const EncoderConfig& config, const Weights& weights) {
  if (const std::string reason = config.validate(); !reason.empty()) {
    throw ModelLoadError(weights.artifact() + ": " + reason);
  }
  return config;
}

}  // namespace

Encoder::Encoder(const EncoderConfig& config, const Weights& weights, std::shared_ptr<ThreadPool> pool)
    : config_(validated(config, weights)),
      pool_(pool ? std::move(pool) : makePool()),
      subsampling_(weights, config) {
  kernels::useSingleThreadedBlas();
  layers_.reserve(config.nLayers);
  for (std::size_t i = 0; i < config.nLayers; ++i) layers_.emplace_back(weights, i, config);
  positions_.resize((2 * kPreparedFrames - 1) * config.dModel);
  relativePositionalEncoding(kPreparedFrames, config.dModel, positions_.data(), pool_.get());
}

Encoder::~Encoder() = default;

std::shared_ptr<ThreadPool> Encoder::makePool(std::size_t threads) {
  return std::make_shared<ThreadPool>(threads, kPoolSpin);
}

std::vector<float> Encoder::encode(std::span<const float> mel, std::size_t frames, EncoderTrace* trace) const {
  if (mel.size() < frames * config_.nMels) {
    throw std::invalid_argument("encoder input holds " + std::to_string(mel.size()) + " values, " +
                                std::to_string(frames) + " frames need " + std::to_string(frames * config_.nMels));
  }
  ThreadPool* pool = pool_.get();
  std::vector<float> x = subsampling_.forward(mel.data(), frames, pool);
  const std::size_t encoded = EncoderConfig::encodedLength(frames);
  if (trace != nullptr) {
    trace->subsampling = x;
    trace->layers.clear();
  }
  if (encoded == 0) return x;

  // The table prepared at construction holds every length up to kPreparedFrames: the rows for
  // `encoded` frames are its middle 2·encoded − 1.
  std::vector<float> longer;
  const float* posEmb = nullptr;
  if (encoded <= kPreparedFrames) {
    posEmb = positions_.data() + (kPreparedFrames - encoded) * config_.dModel;
  } else {
    longer.resize((2 * encoded - 1) * config_.dModel);
    relativePositionalEncoding(encoded, config_.dModel, longer.data(), pool);
    posEmb = longer.data();
  }
  // Each layer's last pass prepares the next one's first norm here.
  thread_local std::vector<float> normedScratch;
  float* normed = reuseScratch(normedScratch, encoded * config_.dModel);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const ConformerLayer* next = i + 1 < layers_.size() ? &layers_[i + 1] : nullptr;
    layers_[i].forward(x.data(), encoded, posEmb, pool, i == 0 ? nullptr : normed, next, normed);
    if (trace != nullptr) trace->layers.push_back(x);
  }
  return x;
}

}  // namespace murmly

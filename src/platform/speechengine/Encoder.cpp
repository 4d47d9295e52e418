/*
 * Turns mel frames into encoder frames: subsampling yields x, which the Conformer layers then
 * rewrite in place, one after another. The constructor checks the config and projects one
 * positional table through every layer, so encode() computes projections itself only for inputs
 * longer than that table covers. Layers must run in index order, because each leaves the next
 * one's first norm in a ProductInput kept per thread.
 */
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

// config_ is the first member initialised, so a bad config throws before the subsampling or a
// layer reads a tensor or divides by nHeads.
Encoder::Encoder(const EncoderConfig& config, const Weights& weights, std::shared_ptr<ThreadPool> pool)
    : config_(validated(config, weights)),
      pool_(pool ? std::move(pool) : makePool()),
      subsampling_(weights, config) {
  kernels::useSingleThreadedBlas();
  layers_.reserve(config.nLayers);
  for (std::size_t i = 0; i < config.nLayers; ++i) layers_.emplace_back(weights, i, config);
  // Relative offsets run from -(T - 1) to T - 1, hence 2T - 1 rows: 749 for 375 frames.
  const std::size_t rows = 2 * kPreparedFrames - 1;
  std::vector<float> table(rows * config.dModel);
  relativePositionalEncoding(kPreparedFrames, config.dModel, table.data(), pool_.get());
  const std::size_t layerWords = layers_.empty() ? 0 : layers_[0].positionWords(rows);
  projectedPositions_.resize(layers_.size() * layerWords);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    layers_[i].projectPositions(table.data(), rows, projectedPositions_.data() + i * layerWords, pool_.get());
  }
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
  // Returns before the unsigned 2 * encoded - 1 below could wrap around for zero frames.
  if (encoded == 0) return x;

  // The projections prepared at construction serve every length up to kPreparedFrames.
  const std::size_t d = config_.dModel, rows = 2 * encoded - 1;
  const bool preparedLength = encoded <= kPreparedFrames;
  std::vector<float> table, projected;
  if (!preparedLength) {
    table.resize(rows * d);
    relativePositionalEncoding(encoded, d, table.data(), pool);
    // Room for one layer only, overwritten by each layer in turn; 376 encoded frames need 751
    // rows.
    projected.resize(layers_.empty() ? 0 : layers_[0].positionWords(rows));
  }
  // The rows each norm hands to the products after it; each layer's last pass prepares the next
  // one's first norm here.
  thread_local ProductInput input;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    PositionTable positions;
    if (preparedLength) {
      // The stride between layers follows the prepared row count, not this input's length, so
      // short inputs also pass 749 rows with the table.
      const std::size_t prepared = 2 * kPreparedFrames - 1;
      positions = {projectedPositions_.data() + i * layers_[i].positionWords(prepared), prepared};
    } else {
      layers_[i].projectPositions(table.data(), rows, projected.data(), pool);
      positions = {projected.data(), rows};
    }
    const ConformerLayer* next = i + 1 < layers_.size() ? &layers_[i + 1] : nullptr;
    // The first layer computes its own first norm, since input may still hold rows from an earlier
    // call on this thread.
    layers_[i].forward(x.data(), encoded, positions, pool, input, i > 0, next);
    if (trace != nullptr) trace->layers.push_back(x);
  }
  return x;
}

}  // namespace murmly

#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "platform/lm/QuantizedKernels.h"
#include "platform/lm/QuantizedMatrix.h"
#include "platform/lm/TextModelConfig.h"

namespace murmly {
class SafetensorsFile;
class ThreadPool;
}  // namespace murmly

namespace murmly::lm {

// What one sequence carries from token to token: the keys and values of the full-attention
// layers (growing with the sequence) and the convolution inputs and delta-rule state of the
// Gated DeltaNet layers (fixed size). One per conversation; not shared between threads.
struct SequenceState {
  std::size_t position = 0;  // tokens consumed so far
  struct Attention {
    std::vector<float> keys;    // [position][kvHeads][headDim], after norm and RoPE
    std::vector<float> values;  // [position][kvHeads][headDim]
  };
  struct DeltaNet {
    std::vector<float> conv;   // [convKernel - 1][convDim]: the last inputs, oldest first
    std::vector<float> state;  // [valueHeads][keyHeadDim][valueHeadDim]
  };
  std::vector<Attention> attention;  // one per layer (empty for DeltaNet layers)
  std::vector<DeltaNet> deltaNet;    // one per layer (empty for attention layers)
};

// The Qwen3.5 text decoder of an MLX 4-bit folder, its weights mapped from the safetensors
// files (not copied). Immutable after loading: any number of sequences may run through one
// model at once, each on its own thread or sharing the model's thread pool.
class TextModel {
 public:
  // Reads config.json and model.safetensors (or the shards of model.safetensors.index.json),
  // checks every tensor's presence, dtype and shape, and maps the weights. threads: compute
  // threads including the caller (0: one per processor). Throws ModelFolderError.
  static std::shared_ptr<const TextModel> load(const std::filesystem::path& folder, std::size_t threads = 0);

  ~TextModel();
  TextModel(const TextModel&) = delete;
  TextModel& operator=(const TextModel&) = delete;

  const TextModelConfig& config() const { return config_; }
  // End-of-turn ids named by the folder (config.json and generation_config.json).
  const std::vector<TokenId>& stopTokenIds() const { return stopTokenIds_; }
  const QuantizedKernels& kernels() const { return *kernels_; }
  std::size_t threadCount() const;
  // Bytes of weights one decoded token reads (every layer's matrices, the output matrix, and
  // the embedding row).
  std::size_t bytesReadPerToken() const;

  SequenceState makeState() const;

  // Feeds tokens through the model at the state's position and advances it. Returns the logits
  // [vocabSize] after the last token. When layerOutputs is given, it receives the residual
  // stream after each layer, [layers][tokens][hidden] (for comparisons with the reference).
  std::vector<float> forward(std::span<const TokenId> tokens, SequenceState& state,
                             std::vector<std::vector<float>>* layerOutputs = nullptr) const;

  // Every layer, including its weights, for the implementation (defined in TextModel.cpp).
  struct Layer;

  // Chooses other kernels (tests compare the instruction sets).
  void useKernels(const QuantizedKernels& kernels) { kernels_ = &kernels; }
  // The products run on the integer kernels (8-bit inputs, the repacked weights; the default)
  // or on the float kernels (the reference the tests hold the integer ones to).
  void useIntegerProducts(bool on) { integer_ = on; }
  bool integerProducts() const { return integer_; }

  // The output matrix (the tied embedding), for kernel measurements.
  const QuantizedMatrix& outputMatrix() const { return output_; }

 private:
  TextModel();

  // y = W x for tokens rows of x ([tokens][w.cols]) into y ([tokens][w.rows]), across the pool;
  // several matrices of one input share a single fork-join.
  struct Projection {
    const QuantizedMatrix* w;
    float* y;
  };
  void project(std::initializer_list<Projection> projections, const PreparedInput& x) const;
  void project(const QuantizedMatrix& w, const PreparedInput& x, float* y) const { project({{&w, y}}, x); }
  void attention(const Layer& layer, SequenceState::Attention& cache, std::size_t position,
                 const PreparedInput& in, std::size_t tokens, float* out) const;
  void deltaNet(const Layer& layer, SequenceState::DeltaNet& cache, const PreparedInput& in, std::size_t tokens,
                float* out) const;

  TextModelConfig config_;
  std::vector<std::shared_ptr<const SafetensorsFile>> files_;  // keep the mappings alive
  std::vector<Layer> layers_;
  QuantizedMatrix embedding_;
  QuantizedMatrix output_;  // the embedding when tied
  std::vector<float> finalNorm_;
  std::vector<TokenId> stopTokenIds_;
  const QuantizedKernels* kernels_ = nullptr;
  bool integer_ = true;
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace murmly::lm

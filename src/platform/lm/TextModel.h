#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "platform/lm/QuantizedKernels.h"
#include "platform/lm/QuantizedMatrix.h"
#include "platform/lm/SequenceKernels.h"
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
  // Fork-join points of the model's thread pool so far (for measurements).
  std::size_t forkJoins() const;
  // Bytes of weights one decoded token reads (every layer's matrices, the output matrix, and
  // the embedding row).
  std::size_t bytesReadPerToken() const;

  SequenceState makeState() const;

  // Feeds tokens through the model at the state's position and advances it. Returns the logits
  // [vocabSize] after the last token. When layerOutputs is given, it receives the residual
  // stream after each layer, [layers][tokens][hidden] (for comparisons with the reference).
  std::vector<float> forward(std::span<const TokenId> tokens, SequenceState& state,
                             std::vector<std::vector<float>>* layerOutputs = nullptr) const;

  // The most probable token of forward()'s logits, the lowest id among equals; scanned across
  // the pool (the vocabulary is a quarter of a million entries).
  TokenId greedyToken(std::span<const float> logits) const;

  // Every layer, including its weights, for the implementation (defined in TextModel.cpp).
  struct Layer;

  // Chooses other kernels (tests compare the instruction sets).
  void useKernels(const QuantizedKernels& kernels) { kernels_ = &kernels; }
  void useSequenceKernels(const SequenceKernels& kernels) { sequence_ = &kernels; }
  const SequenceKernels& sequenceKernels() const { return *sequence_; }
  // The products run on the integer kernels (8-bit inputs, the repacked weights; the default)
  // or on the float kernels (the reference the tests hold the integer ones to).
  void useIntegerProducts(bool on) { integer_ = on; }
  bool integerProducts() const { return integer_; }

  // The output matrix (the tied embedding), for kernel measurements.
  const QuantizedMatrix& outputMatrix() const { return output_; }

 private:
  TextModel();

  // y = W x for tokens rows of x ([tokens][w.cols]) into y ([tokens][w.rows]), across the pool;
  // several matrices of one input share a single fork-join (one job list over all their rows).
  // The epilogue, when given, runs on the thread that computed rows [begin, end) of projection
  // `index` (its position in the list) right after them, for every token.
  struct Projection {
    const QuantizedMatrix* w;
    float* y;
  };
  using RowEpilogue = std::function<void(std::size_t index, std::size_t begin, std::size_t end)>;
  // Rows [rowBegin, rowEnd) of W x on the kernels x is prepared for (integer or float).
  void multiply(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
                std::size_t rowEnd) const;
  void project(std::initializer_list<Projection> projections, const PreparedInput& x,
               const RowEpilogue& epilogue = {}) const;
  void project(const QuantizedMatrix& w, const PreparedInput& x, float* y) const { project({{&w, y}}, x); }
  // body(begin, end) over [0, rows) in pieces of at least `minimum` rows across the pool, or on
  // the caller when there is a single piece.
  void forRows(std::size_t rows, std::size_t minimum, const std::function<void(std::size_t, std::size_t)>& body) const;
  // The gated MLP: down(SiLU(gate x) * up x) into out; gate and up are [tokens][intermediate]
  // scratch.
  struct Scratch;
  void feedForward(const Layer& layer, const PreparedInput& in, std::size_t tokens, float* gate, float* up,
                   float* out, Scratch& scratch) const;
  void attention(const Layer& layer, SequenceState::Attention& cache, std::size_t position,
                 const PreparedInput& in, std::size_t tokens, float* out, Scratch& scratch) const;
  void attendOne(const Layer& layer, const SequenceState::Attention& cache, std::size_t position, const float* q,
                 float* attended) const;
  void attendMany(const Layer& layer, const SequenceState::Attention& cache, std::size_t position, const float* q,
                  std::size_t tokens, float* attended) const;
  void deltaNet(const Layer& layer, SequenceState::DeltaNet& cache, const PreparedInput& in, std::size_t tokens,
                float* out, Scratch& scratch) const;

  TextModelConfig config_;
  std::vector<std::shared_ptr<const SafetensorsFile>> files_;  // keep the mappings alive
  std::vector<Layer> layers_;
  QuantizedMatrix embedding_;
  QuantizedMatrix output_;  // the embedding when tied
  std::vector<float> finalNorm_;
  std::vector<TokenId> stopTokenIds_;
  const QuantizedKernels* kernels_ = nullptr;
  const SequenceKernels* sequence_ = nullptr;
  bool integer_ = true;
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace murmly::lm

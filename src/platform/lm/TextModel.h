#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/lm/GreedyPick.h"
#include "platform/lm/QuantizedKernels.h"
#include "platform/lm/QuantizedMatrix.h"
#include "platform/lm/SequenceKernels.h"
#include "platform/lm/TextModelConfig.h"

namespace murmly {
class SafetensorsFile;
class ThreadPool;
}  // namespace murmly

namespace murmly::lm {

struct PassPlan;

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

  // The sequence's decoding step as the model planned it, run again for each next token (made
  // and read by the model only). A copy of the state starts without one and plans its own.
  class KeptPlan {
   public:
    KeptPlan() = default;
    KeptPlan(const KeptPlan&) noexcept {}
    KeptPlan& operator=(const KeptPlan&) noexcept {
      plan.reset();
      return *this;
    }
    KeptPlan(KeptPlan&&) noexcept = default;
    KeptPlan& operator=(KeptPlan&&) noexcept = default;
    ~KeptPlan() = default;
    std::shared_ptr<PassPlan> plan;
  };
  KeptPlan decodePlan;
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
  // What else a token decoded at `position` reads from memory, at least: the Gated DeltaNet
  // layers' delta-rule state and convolution history (read, then written back) and the keys and
  // values of the `position` tokens before it in the attention layers. (Far larger than the
  // caches between two uses, with the weights streaming through in between.)
  std::size_t stateBytesReadPerToken(std::size_t position) const;

  SequenceState makeState() const;

  // Feeds tokens through the model at the state's position and advances it. Returns the logits
  // [vocabSize] after the last token. When layerOutputs is given, it receives the residual
  // stream after each layer, [layers][tokens][hidden] (for comparisons with the reference).
  std::vector<float> forward(std::span<const TokenId> tokens, SequenceState& state,
                             std::vector<std::vector<float>>* layerOutputs = nullptr) const;

  // The most probable token of forward()'s logits, the lowest id among equals; scanned across
  // the pool (the vocabulary is a quarter of a million entries).
  TokenId greedyToken(std::span<const float> logits) const;

  // forward() and greedyToken() of its logits in one (for logits without NaN): each piece of the
  // output product picks among its rows as soon as it has computed them, so the logits are not
  // read again and the choice needs no fork-join of its own. logits receives forward()'s
  // logits; a vector kept from call to call is reused as it is (neither cleared nor reallocated).
  TokenId forwardGreedy(std::span<const TokenId> tokens, SequenceState& state, std::vector<float>& logits) const;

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

  // Where the passes' time goes, by kind of step (for profiles). span: from the end of the step
  // before to the end of this one (the spans of a pass add up to its steps' time); work and wait:
  // thread time in the items and waiting before them; serial: the part run once at the end.
  struct StepProfile {
    struct Entry {
      double span = 0, work = 0, wait = 0, serial = 0;
      std::size_t count = 0;
    };
    std::map<std::string, Entry> steps;
    double plan = 0;  // making the list of steps, before the first runs
    std::size_t passes = 0;
  };
  // Passes record into profile from now on (nullptr: stop); one sequence at a time only.
  void profileSteps(StepProfile* profile) const { profile_.store(profile); }

 private:
  TextModel();

  // A forward pass is one fork-join: a list of steps whose items the pool hands out in order.
  // An item runs once every item of the steps before it has run and their `after` parts are
  // done; a step with `ready` instead lets item i start as soon as ready(i) holds (and the steps
  // before the previous one are complete), so that work which needs only part of the previous
  // step starts on the threads that finish first. While an item waits, its thread pulls the
  // weights the item will stream towards its cache, so that the memory bus stays busy across
  // the step's boundary.
  struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  struct Step {
    const char* name = "";  // for profiles
    std::size_t items = 0;
    std::function<void(std::size_t)> run;
    // Runs once, on the thread that finishes the step's last item, before the next step starts.
    std::function<void()> after;
    std::function<bool(std::size_t)> ready;
    // The weights item i reads (up to two ranges), for the wait.
    std::function<std::array<Span, 2>(std::size_t)> weights;
  };
  // planned: when making the list began (for profiles).
  void runSteps(const std::vector<Step>& steps, std::chrono::steady_clock::time_point planned) const;
  // The pass behind forward() and forwardGreedy(): logits [vocabSize] after the last token, and
  // the greedy pick among them (each piece of the output product picks among its rows).
  TokenId pass(std::span<const TokenId> tokens, SequenceState& state, std::vector<std::vector<float>>* layerOutputs,
               float* logits) const;
  // The buffers and steps of a pass of n tokens at the state's position.
  std::shared_ptr<PassPlan> makePlan(std::size_t n, SequenceState& state,
                                     std::vector<std::vector<float>>* layerOutputs) const;
  friend struct PassPlan;

  // Rows [rowBegin, rowEnd) of W x on the kernels x is prepared for (integer or float).
  void multiply(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
                std::size_t rowEnd) const;
  // The packed weights of rows [begin, end) of W (nothing on the float path).
  Span weightRows(const QuantizedMatrix& w, std::size_t begin, std::size_t end) const;
  // Rows of one matrix in one item of a product step: y = W x for every token of x into y
  // ([tokens][w.rows]); the epilogue, when given, runs right after them on the same thread, for
  // every token. The tag is the caller's.
  struct Piece {
    const QuantizedMatrix* w;
    float* y;
    std::size_t begin, end, tag;
  };
  using RowEpilogue = std::function<void(const Piece& piece)>;
  // Splits row ranges (consecutive items of one step) into the step's pieces, sized to the bytes
  // they stream; rowFactor counts matrices read alike per row (gate and up).
  std::vector<Piece> splitPieces(const std::vector<Piece>& ranges, std::size_t rowFactor = 1) const;
  Step productStep(std::vector<Piece> pieces, const PreparedInput& x, RowEpilogue epilogue = {}) const;
  // y = W x for the whole of W, as one step.
  Step productStep(const QuantizedMatrix& w, const PreparedInput& x, float* y) const;
  // body(begin, end) over [0, rows) in pieces of at least `minimum` rows, as one step.
  Step rowStep(std::size_t rows, std::size_t minimum, std::function<void(std::size_t, std::size_t)> body,
               std::function<void()> after = {}) const;

  // rowStep(), or, when the rows make a single piece (a decoding step's one token), body and then
  // after appended to the serial part of the last step: the thread that finishes that step runs
  // them at once, and the step boundary between them is gone.
  void addRowStep(std::vector<Step>& steps, const char* name, std::size_t rows, std::size_t minimum,
                  std::function<void(std::size_t, std::size_t)> body, std::function<void()> after) const;

  // Each adds a layer part's steps; the layer input `in` is prepared before the first runs, the
  // part's output goes to out ([tokens][hidden]).
  struct Scratch;
  void feedForward(std::vector<Step>& steps, const Layer& layer, const PreparedInput& in, std::size_t tokens,
                   float* out, Scratch& scratch) const;
  // position: the plan's, read when the steps run.
  void attention(std::vector<Step>& steps, const Layer& layer, SequenceState::Attention& cache, const std::size_t& position,
                 const PreparedInput& in, std::size_t tokens, float* out, Scratch& scratch) const;
  void attendOne(std::vector<Step>& steps, const Layer& layer, const SequenceState::Attention& cache,
                 const std::size_t& position, const float* q, float* attended, Scratch& scratch) const;
  void attendMany(std::vector<Step>& steps, const Layer& layer, const SequenceState::Attention& cache,
                  std::size_t position, const float* q, std::size_t tokens, float* attended, Scratch& scratch) const;
  void deltaNet(std::vector<Step>& steps, const Layer& layer, SequenceState::DeltaNet& cache, const PreparedInput& in,
                std::size_t tokens, float* out, Scratch& scratch) const;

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
  mutable std::atomic<StepProfile*> profile_{nullptr};
};

}  // namespace murmly::lm

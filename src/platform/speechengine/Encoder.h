#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/speechengine/AcousticEncoder.h"
#include "platform/speechengine/ConformerLayer.h"
#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Subsampling.h"

namespace murmly {

class ThreadPool;
class Weights;

// The Conformer encoder on the CPU: subsampling, then the Conformer layers with relative
// positional attention (the positional table is made once for inputs up to 30 s).
//
// Reads the tensors of `weights` where they lie (the mapped model file; quantised weights are
// expanded panel by panel while multiplying, never copied whole); the only weights it owns are
// the depthwise convolutions with their batch norms folded in. `weights` must outlive it.
//
// encode() is const and keeps its scratch per call, so several threads may encode distinct inputs
// at once. All of them share the encoder's thread pool: each call works on its own jobs with the
// pool's threads helping, so N concurrent calls use at most pool size − 1 + N threads.
class Encoder final : public AcousticEncoder {
 public:
  // pool: the compute threads to use; null makes one with makePool().
  // Throws ModelLoadError when the config is invalid or a tensor is missing or mis-typed.
  Encoder(const EncoderConfig& config, const Weights& weights, std::shared_ptr<ThreadPool> pool = nullptr);
  ~Encoder() override;

  std::vector<float> encode(std::span<const float> mel, std::size_t frames,
                            EncoderTrace* trace = nullptr) const override;

  ThreadPool* computePool() const override { return pool_.get(); }

  // A pool set up for the engine: `threads` threads (0: ThreadPool::defaultThreadCount()) that
  // keep polling for kPoolSpin after each job before they sleep. One encoder pass joins the
  // pool fourteen times per layer, a few hundred microseconds apart for a short input, and
  // each decoding step several times; waking sleeping threads by futex at every join cost 5–10 %
  // of a 5 s transcription.
  static std::shared_ptr<ThreadPool> makePool(std::size_t threads = 0);
  static constexpr std::chrono::microseconds kPoolSpin{200};

  const EncoderConfig& config() const { return config_; }
  // The arithmetic of the layers' attention (the same in every layer).
  AttentionScores attentionScores() const {
    return layers_.empty() ? AttentionScores::Float32 : layers_.front().attentionScores();
  }
  ThreadPool& pool() const { return *pool_; }

 private:
  EncoderConfig config_;
  std::shared_ptr<ThreadPool> pool_;
  Subsampling subsampling_;
  std::vector<ConformerLayer> layers_;
  // The relative positional table for kPreparedFrames, made once with each layer's projection of
  // it (linear_pos depends on the weights only, not on the audio): a product over 2T − 1 rows in
  // every layer of every call before. Shorter inputs use the middle rows of each projection (the
  // same bits as projecting their own table); longer ones make their own. 72 MiB for the
  // full-size model (36 MiB with bf16 attention, whose table holds bf16 words).
  static constexpr std::size_t kPreparedFrames = 375;  // 30 s, the longest single window
  std::vector<float> projectedPositions_;  // layer-major, positionWords(2·kPreparedFrames − 1) per layer (PositionTable)
};

}  // namespace murmly

#pragma once

#include <cstddef>

#include "platform/speechengine/QuantizedLinear.h"

namespace murmly {

class ProductInput;
class ThreadPool;

// The projected positional table in the attention's layout: for channel c and relative position
// δ (|δ| ≤ (stride − 1)/2), data[c·stride + (stride − 1)/2 + δ]; for an attention with bf16
// scores, words of channel pairs instead: data[m·stride + (stride − 1)/2 + δ] holds channels 2m
// and 2m + 1 (Kernels.h). A table made for T frames has stride 2T − 1 and serves every length up
// to T.
struct PositionTable {
  const float* data = nullptr;
  std::size_t stride = 0;
};

// The weights of one relative-position self-attention block; none of its projections has a bias.
struct AttentionWeights {
  QuantizedLinear query, key, value, output, position;  // each d_model × d_model
  const float* biasU = nullptr;                         // heads × d_k, added to the query for content scores
  const float* biasV = nullptr;                         // heads × d_k, added to the query for position scores
};

// The arithmetic of the attention's score and value products: float, or bfloat16 inputs with
// float sums (twice the products per instruction; Kernels.h, relativeAttentionBf16).
enum class AttentionScores { Float32, Bfloat16 };

// Multi-head self-attention with relative positional encodings (Transformer-XL style).
//
// For head h, query i and key j the score is
//   [(q_i + u_h)·k_j + (q_i + v_h)·p_h(i − j)] / √d_k,
// where p = posEmb·W_posᵀ is the projection of the sinusoidal encoding of relative position i − j.
// Scores are computed per head and per block of query rows (16 rows, the lanes of a vector, on
// the vector path; at most queryBlock rows, fewer for short inputs, elsewhere), so memory grows
// with the block times T rather than with T²; the result is exact.
//
// The projected table is kept transposed (PositionTable): one row per channel, running over the
// relative positions in increasing order, so that a block's position terms are contiguous loads.
//
// Stateless after construction: forward() may run on several threads at once.
class Attention {
 public:
  static constexpr std::size_t kDefaultQueryBlock = 32;
  // Short inputs use smaller blocks, down to this (or queryBlock when it is smaller).
  static constexpr std::size_t kMinQueryBlock = 8;

  // Bfloat16 scores need kernels::hasBf16Attention(dModel / heads) (std::invalid_argument otherwise).
  Attention(AttentionWeights weights, std::size_t dModel, std::size_t heads,
            std::size_t queryBlock = kDefaultQueryBlock, AttentionScores scores = AttentionScores::Float32);

  // residual[T × dModel] += attention(x), with x the normalised input [T × dModel] in `input`
  // (prepared for the query, key and value products, which run in one join) and positions the
  // projected table (projectPositions) for T or more frames. The query blocks quantise the
  // context rows for the output projection into `input` as they finish, so it needs no pass of
  // its own.
  void forward(ProductInput& input, std::size_t frames, PositionTable positions, float* residual,
               ThreadPool* pool) const;

  // Projects `rows` (odd) rows of a table from relativePositionalEncoding() into positions
  // (positionWords(rows) floats or words), the layout of PositionTable with stride `rows`. Each row
  // is projected alone, so the middle of a longer table's projection holds the same bits as a
  // shorter one's.
  void projectPositions(const float* table, std::size_t rows, float* positions, ThreadPool* pool) const;
  std::size_t positionWords(std::size_t rows) const {
    return rows * (scores_ == AttentionScores::Bfloat16 ? dModel_ / 2 : dModel_);
  }

  AttentionScores scores() const { return scores_; }
  const QuantizedLinear& query() const { return weights_.query; }
  const QuantizedLinear& key() const { return weights_.key; }
  const QuantizedLinear& value() const { return weights_.value; }

 private:
  // The keys and values the block reads: floats (rows ldkv apart), or for bf16 scores the words
  // of Kernels.h (keys ld words apart, values ldv).
  struct KeysAndValues {
    const float* keys = nullptr;
    const float* values = nullptr;
    std::size_t ld = 0, ldv = 0;
  };
  void attendBlock(std::size_t head, std::size_t firstRow, std::size_t rows, std::size_t frames, const float* q,
                   KeysAndValues kv, PositionTable positions, float* context, bool vectorPath) const;

  AttentionWeights weights_;
  std::size_t dModel_;
  std::size_t heads_;
  std::size_t headDim_;
  std::size_t queryBlock_;
  AttentionScores scores_;
};

// Fills table[(2T−1) × dModel] with the sinusoidal encodings of relative positions T−1 down to
// −(T−1): row k holds PE(T−1−k), PE(r)[2m] = sin(r·ω_m), PE(r)[2m+1] = cos(r·ω_m),
// ω_m = 10000^(−2m/dModel). dModel must be even. Rows are split across the pool when given.
void relativePositionalEncoding(std::size_t frames, std::size_t dModel, float* table, ThreadPool* pool = nullptr);

// Adds the position scores of a block of query rows to their content scores:
// scores[r, j] += positionScores[r, rows − 1 − r + j] for r < rows and j < frames, where
// positionScores[rows × (rows + frames − 1)] holds each query row against positional rows
// T − firstRow − rows … of the table. This is the "relative shift" as an index.
void addShiftedPositionScores(const float* positionScores, std::size_t rows, std::size_t frames, float* scores);

}  // namespace murmly

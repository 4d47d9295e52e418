#include "platform/speechengine/Attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/ScratchBuffer.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {

Attention::Attention(AttentionWeights weights, std::size_t dModel, std::size_t heads, std::size_t queryBlock)
    : weights_(std::move(weights)),
      dModel_(dModel),
      heads_(heads),
      headDim_(heads == 0 ? 0 : dModel / heads),
      queryBlock_(queryBlock) {
  if (heads == 0 || dModel % heads != 0) {
    throw std::invalid_argument("attention with d_model " + std::to_string(dModel) + " cannot split into " +
                                std::to_string(heads) + " heads");
  }
  if (queryBlock == 0) throw std::invalid_argument("attention query block must not be 0");
  if (weights_.biasU == nullptr || weights_.biasV == nullptr) {
    throw std::invalid_argument("attention is missing pos_bias_u or pos_bias_v");
  }
  for (const QuantizedLinear* linear :
       {&weights_.query, &weights_.key, &weights_.value, &weights_.output, &weights_.position}) {
    if (linear->inFeatures() != dModel || linear->outFeatures() != dModel) {
      throw std::invalid_argument("attention projection is " + std::to_string(linear->outFeatures()) + "x" +
                                  std::to_string(linear->inFeatures()) + ", expected " + std::to_string(dModel) + "x" +
                                  std::to_string(dModel));
    }
  }
}

void Attention::projectPositions(const float* table, std::size_t rows, float* positions, ThreadPool* pool) const {
  weights_.position.apply(table, rows, dModel_, positions, dModel_, 1.0f, 0.0f, pool);
}

void Attention::forward(ProductInput& input, std::size_t frames, const float* positions, float* residual,
                        ThreadPool* pool) const {
  if (frames == 0) return;
  const std::size_t d = dModel_;
  // Reused across layers and calls on the encoding thread; each is written whole before it is read.
  thread_local std::vector<float> qBuffer, kBuffer, vBuffer, contextBuffer;
  float* q = reuseScratch(qBuffer, frames * d);
  float* k = reuseScratch(kBuffer, frames * d);
  float* v = reuseScratch(vBuffer, frames * d);
  float* context = reuseScratch(contextBuffer, frames * d);
  const QuantizedLinear::Call projections[] = {input.call(weights_.query, q, d), input.call(weights_.key, k, d),
                                               input.call(weights_.value, v, d)};
  QuantizedLinear::applyBatch(projections, frames, pool);

  // Heads × blocks of query rows, with blocks small enough that a short input still makes a few
  // tasks per thread (62 frames for 5 s of speech: 8 heads × 8 blocks instead of 8 × 2). The
  // block depends on the length only, never on the pool, so the result is the same bits on any.
  const std::size_t blockRows = std::min(queryBlock_, std::max(kMinQueryBlock, (frames + 7) / 8));
  const std::size_t blocks = (frames + blockRows - 1) / blockRows;
  // The output projection reads the context rows quantised: the task finishing a block's last
  // head quantises that block's rows (every head of them written), the same bits as a pass after
  // the join would give.
  input.prepare(frames, d, {&weights_.output});
  const bool quantize = input.keepsQuantized();
  std::vector<std::atomic<std::size_t>> headsDone(quantize ? blocks : 0);
  auto task = [&](std::size_t index) {
    const std::size_t head = index / blocks, block = index % blocks;
    const std::size_t firstRow = block * blockRows;
    const std::size_t rows = std::min(blockRows, frames - firstRow);
    attendBlock(head, firstRow, rows, frames, q, k, v, positions, context);
    if (quantize && headsDone[block].fetch_add(1, std::memory_order_acq_rel) + 1 == heads_) {
      input.quantize(context + firstRow * d, d, firstRow, firstRow + rows);
    }
  };
  parallelForOrInline(pool, heads_ * blocks, task);
  QuantizedLinear::Call output = input.call(weights_.output, residual, d, 1.0f, 1.0f);
  if (!quantize) {
    output.x = context;
    output.ldx = d;
  }
  QuantizedLinear::applyBatch({&output, 1}, frames, pool);
}

void Attention::attendBlock(std::size_t head, std::size_t firstRow, std::size_t rows, std::size_t frames,
                            const float* q, const float* k, const float* v, const float* p, float* context) const {
  const std::size_t d = dModel_, dk = headDim_;
  const std::size_t offset = head * dk;
  const std::size_t span = rows + frames - 1;  // positional rows one block of queries needs
  thread_local std::vector<float> withU, withV, scores, positionScores;
  withU.resize(rows * dk);
  withV.resize(rows * dk);
  scores.resize(rows * frames);
  positionScores.resize(rows * span);

  const float* u = weights_.biasU + offset;
  const float* bv = weights_.biasV + offset;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* qi = q + (firstRow + r) * d + offset;
    for (std::size_t c = 0; c < dk; ++c) {
      withU[r * dk + c] = qi[c] + u[c];
      withV[r * dk + c] = qi[c] + bv[c];
    }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  // Content: (q + u)·k_j for every key.
  kernels::gemmTransB(rows, frames, dk, scale, withU.data(), dk, k + offset, d, 0.0f, scores.data(), frames);
  // Position: (q + v)·p_m for the positional rows this block reaches, T − firstRow − rows onward.
  const std::size_t firstPosition = frames - firstRow - rows;
  kernels::gemmTransB(rows, span, dk, scale, withV.data(), dk, p + firstPosition * d + offset, d, 0.0f,
                      positionScores.data(), span);
  addShiftedPositionScores(positionScores.data(), rows, frames, scores.data());
  for (std::size_t r = 0; r < rows; ++r) kernels::softmax(scores.data() + r * frames, frames);
  kernels::gemm(rows, dk, frames, 1.0f, scores.data(), frames, v + offset, d, 0.0f, context + firstRow * d + offset, d);
}

void relativePositionalEncoding(std::size_t frames, std::size_t dModel, float* table, ThreadPool* pool) {
  if (frames == 0) return;
  const std::size_t positions = 2 * frames - 1;
  std::vector<double> frequencies(dModel / 2);
  for (std::size_t m = 0; m < dModel / 2; ++m) {
    frequencies[m] = std::exp(-static_cast<double>(2 * m) * std::log(10000.0) / static_cast<double>(dModel));
  }
  constexpr std::size_t kRowsPerTask = 64;
  auto fill = [&](std::size_t task) {
    const std::size_t end = std::min(positions, (task + 1) * kRowsPerTask);
    for (std::size_t row = task * kRowsPerTask; row < end; ++row) {
      const double relative = static_cast<double>(frames - 1) - static_cast<double>(row);
      float* out = table + row * dModel;
      for (std::size_t m = 0; m < dModel / 2; ++m) {
        out[2 * m] = static_cast<float>(std::sin(relative * frequencies[m]));
        out[2 * m + 1] = static_cast<float>(std::cos(relative * frequencies[m]));
      }
    }
  };
  parallelForOrInline(pool, (positions + kRowsPerTask - 1) / kRowsPerTask, fill);
}

void addShiftedPositionScores(const float* positionScores, std::size_t rows, std::size_t frames, float* scores) {
  const std::size_t span = rows + frames - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* source = positionScores + r * span + (rows - 1 - r);
    float* target = scores + r * frames;
    for (std::size_t j = 0; j < frames; ++j) target[j] += source[j];
  }
}

}  // namespace murmly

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
  if (rows % 2 == 0) throw std::invalid_argument("a relative positional table has an odd number of rows");
  // Row k of the table is relative position (rows − 1)/2 − k: projected row by row, then each
  // channel's column written out in increasing position order.
  std::vector<float> projected(rows * dModel_);
  weights_.position.apply(table, rows, dModel_, projected.data(), dModel_, 1.0f, 0.0f, pool);
  constexpr std::size_t kChannelsPerTask = 64;
  parallelForOrInline(pool, (dModel_ + kChannelsPerTask - 1) / kChannelsPerTask, [&](std::size_t task) {
    const std::size_t end = std::min(dModel_, (task + 1) * kChannelsPerTask);
    for (std::size_t c = task * kChannelsPerTask; c < end; ++c) {
      float* out = positions + c * rows;
      for (std::size_t n = 0; n < rows; ++n) out[n] = projected[(rows - 1 - n) * dModel_ + c];
    }
  });
}

void Attention::forward(ProductInput& input, std::size_t frames, PositionTable positions, float* residual,
                        ThreadPool* pool) const {
  if (frames == 0) return;
  if (positions.stride % 2 == 0 || positions.stride < 2 * frames - 1) {
    throw std::invalid_argument("positional table of stride " + std::to_string(positions.stride) + " for " +
                                std::to_string(frames) + " frames");
  }
  const std::size_t d = dModel_;
  // Reused across layers and calls on the encoding thread; each is written whole before it is read.
  thread_local std::vector<float> qBuffer, kBuffer, vBuffer, contextBuffer;
  const std::size_t ldkv = kernels::attentionRowStride(d);
  float* q = reuseScratch(qBuffer, frames * d);
  float* k = reuseScratch(kBuffer, frames * ldkv);
  float* v = reuseScratch(vBuffer, frames * ldkv);
  float* context = reuseScratch(contextBuffer, frames * d);
  const QuantizedLinear::Call projections[] = {input.call(weights_.query, q, d), input.call(weights_.key, k, ldkv),
                                               input.call(weights_.value, v, ldkv)};
  QuantizedLinear::applyBatch(projections, frames, pool);

  // Heads × blocks of query rows. The vector path takes 32 rows (two vectors of lanes) where that
  // still makes 64 tasks or more, else 16 (the same bits either way); elsewhere blocks are small
  // enough that a short input still makes a few tasks per thread (62 frames for 5 s of speech:
  // 8 heads × 8 blocks instead of 8 × 2). The block depends on the length only, never on the pool,
  // so the result is the same bits on any.
  const bool vectorPath = kernels::hasRelativeAttention(headDim_);
  constexpr std::size_t kMinVectorTasks = 64;
  const std::size_t blockRows =
      !vectorPath ? std::min(queryBlock_, std::max(kMinQueryBlock, (frames + 7) / 8))
      : heads_ * ((frames + kernels::kMaxAttentionRows - 1) / kernels::kMaxAttentionRows) >= kMinVectorTasks
          ? kernels::kMaxAttentionRows
          : kernels::kMaxAttentionRows / 2;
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
    attendBlock(head, firstRow, rows, frames, q, k, v, positions, context, vectorPath);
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
                            const float* q, const float* k, const float* v, PositionTable positions, float* context,
                            bool vectorPath) const {
  const std::size_t d = dModel_, dk = headDim_, ldkv = kernels::attentionRowStride(d);
  const std::size_t offset = head * dk;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  const float* headPositions = positions.data + offset * positions.stride;
  const std::size_t centre = (positions.stride - 1) / 2;
  if (vectorPath) {
    kernels::RelativeAttentionBlock block;
    block.query = q + firstRow * d + offset;
    block.ldq = d;
    block.rows = rows;
    block.firstRow = firstRow;
    block.keys = k + offset;
    block.values = v + offset;
    block.ldkv = ldkv;
    block.frames = frames;
    block.positions = headPositions;
    block.positionStride = positions.stride;
    block.positionCentre = centre;
    block.biasU = weights_.biasU + offset;
    block.biasV = weights_.biasV + offset;
    block.headDim = dk;
    block.scale = scale;
    block.context = context + firstRow * d + offset;
    block.ldc = d;
    thread_local std::vector<float> scratch;
    if (!kernels::relativeAttention(block, reuseScratch(scratch, kernels::relativeAttentionScratch(dk, frames)))) {
      throw std::logic_error("attention kernel refused a block it was chosen for");
    }
    return;
  }

  const std::size_t span = rows + frames - 1;  // relative positions one block of queries needs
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
  // Content: (q + u)·k_j for every key.
  kernels::gemmTransB(rows, frames, dk, scale, withU.data(), dk, k + offset, ldkv, 0.0f, scores.data(), frames);
  // Position: (q + v)·p(δ) for δ from firstRow − (T − 1) up, the positions this block reaches; the
  // shift reads them in decreasing order, so each row is reversed.
  const float* first = headPositions + centre + firstRow - (frames - 1);
  kernels::gemm(rows, span, dk, scale, withV.data(), dk, first, positions.stride, 0.0f, positionScores.data(), span);
  for (std::size_t r = 0; r < rows; ++r) {
    std::reverse(positionScores.begin() + static_cast<std::ptrdiff_t>(r * span),
                 positionScores.begin() + static_cast<std::ptrdiff_t>((r + 1) * span));
  }
  addShiftedPositionScores(positionScores.data(), rows, frames, scores.data());
  for (std::size_t r = 0; r < rows; ++r) kernels::softmax(scores.data() + r * frames, frames);
  kernels::gemm(rows, dk, frames, 1.0f, scores.data(), frames, v + offset, ldkv, 0.0f, context + firstRow * d + offset,
                d);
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

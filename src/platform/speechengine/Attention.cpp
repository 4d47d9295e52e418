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
#include "platform/compute/SpinPause.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {

Attention::Attention(AttentionWeights weights, std::size_t dModel, std::size_t heads, std::size_t queryBlock,
                     AttentionScores scores)
    : weights_(std::move(weights)),
      dModel_(dModel),
      heads_(heads),
      headDim_(heads == 0 ? 0 : dModel / heads),
      queryBlock_(queryBlock),
      scores_(scores) {
  if (heads == 0 || dModel % heads != 0) {
    throw std::invalid_argument("attention with d_model " + std::to_string(dModel) + " cannot split into " +
                                std::to_string(heads) + " heads");
  }
  if (queryBlock == 0) throw std::invalid_argument("attention query block must not be 0");
  if (scores == AttentionScores::Bfloat16 && !kernels::hasBf16Attention(headDim_)) {
    throw std::invalid_argument("no bfloat16 attention for heads of " + std::to_string(headDim_) +
                                " on this processor");
  }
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
  // channel's column written out in increasing position order (and for bf16 scores, pairs of
  // channels rounded into words).
  const bool words = scores_ == AttentionScores::Bfloat16;
  std::vector<float> projected(rows * dModel_), byChannel(words ? rows * dModel_ : 0);
  weights_.position.apply(table, rows, dModel_, projected.data(), dModel_, 1.0f, 0.0f, pool);
  float* columns = words ? byChannel.data() : positions;
  constexpr std::size_t kChannelsPerTask = 64;
  parallelForOrInline(pool, (dModel_ + kChannelsPerTask - 1) / kChannelsPerTask, [&](std::size_t task) {
    const std::size_t first = task * kChannelsPerTask, end = std::min(dModel_, first + kChannelsPerTask);
    for (std::size_t c = first; c < end; ++c) {
      float* out = columns + c * rows;
      for (std::size_t n = 0; n < rows; ++n) out[n] = projected[(rows - 1 - n) * dModel_ + c];
    }
    if (words && !kernels::packBf16Pairs(columns + first * rows, end - first, rows, rows,
                                         positions + first / 2 * rows, rows)) {
      throw std::logic_error("bfloat16 positions without the bfloat16 kernels");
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
  // so the result is the same bits on any. With blocks of 32, the last 64 to 95 rows go in blocks
  // of 16, handed out after every head's larger blocks: the join ends when its last task does,
  // and half-size tasks there leave the other threads idle half as long (measured at 15 threads,
  // 30 s of speech: about 1 % of the whole encoder).
  const bool vectorPath = kernels::hasRelativeAttention(headDim_);
  constexpr std::size_t kMinVectorTasks = 64;
  const std::size_t blockRows =
      !vectorPath ? std::min(queryBlock_, std::max(kMinQueryBlock, (frames + 7) / 8))
      : heads_ * ((frames + kernels::kMaxAttentionRows - 1) / kernels::kMaxAttentionRows) >= kMinVectorTasks
          ? kernels::kMaxAttentionRows
          : kernels::kMaxAttentionRows / 2;
  const bool finerTail = vectorPath && blockRows == kernels::kMaxAttentionRows && frames >= 3 * blockRows;
  const std::size_t tailRows = blockRows / 2;
  const std::size_t largeBlocks =
      finerTail ? (frames - 2 * blockRows) / blockRows : (frames + blockRows - 1) / blockRows;
  const std::size_t tailFirst = std::min(frames, largeBlocks * blockRows);
  const std::size_t tailBlocks = finerTail ? (frames - tailFirst + tailRows - 1) / tailRows : 0;
  const std::size_t blocks = largeBlocks + tailBlocks;
  // Attention task i: every head's large blocks, then every head's tail blocks.
  struct Cut {
    std::size_t head, block, firstRow, rows;
  };
  auto cut = [&](std::size_t i) {
    if (i < heads_ * largeBlocks) {
      const std::size_t block = i % largeBlocks, firstRow = block * blockRows;
      return Cut{i / largeBlocks, block, firstRow, std::min(blockRows, frames - firstRow)};
    }
    i -= heads_ * largeBlocks;
    const std::size_t firstRow = tailFirst + i % tailBlocks * tailRows;
    return Cut{i / tailBlocks, largeBlocks + i % tailBlocks, firstRow, std::min(tailRows, frames - firstRow)};
  };
  // For bf16 scores the first tasks round the keys and values into words (Kernels.h), a block of
  // frame pairs each, and the attention tasks wait for them: every thread takes rounding tasks
  // until none is left before it takes an attention task, so by the time one waits every rounding
  // task is running. Rows of words are a cache line longer than their content, as the float rows
  // are.
  KeysAndValues kv{k, v, ldkv, ldkv};
  std::size_t packTasks = 0;
  constexpr std::size_t kPairsPerPackTask = 8;
  const std::size_t pairs = (frames + 1) / 2;
  float* keyWords = nullptr;
  float* valueWords = nullptr;
  if (scores_ == AttentionScores::Bfloat16) {
    thread_local std::vector<float> keyBuffer, valueBuffer;
    kv.ld = kernels::attentionKeyWordStride(d);
    kv.ldv = ldkv;
    kv.keys = keyWords = reuseScratch(keyBuffer, frames * kv.ld);
    kv.values = valueWords = reuseScratch(valueBuffer, pairs * kv.ldv);
    packTasks = (pairs + kPairsPerPackTask - 1) / kPairsPerPackTask;
  }
  std::atomic<std::size_t> packed{0};
  auto pack = [&](std::size_t task) {
    // Counted even when it throws, so that no attention task waits for ever; the pool rethrows.
    struct Count {
      std::atomic<std::size_t>& packed;
      ~Count() { packed.fetch_add(1, std::memory_order_release); }
    } count{packed};
    const std::size_t first = task * kPairsPerPackTask, end = std::min(pairs, first + kPairsPerPackTask);
    const std::size_t rows = std::min(frames, 2 * end) - 2 * first;
    if (!kernels::packBf16Rows(k + 2 * first * ldkv, rows, d, ldkv, keyWords + 2 * first * kv.ld, kv.ld) ||
        !kernels::packBf16Pairs(v + 2 * first * ldkv, rows, d, ldkv, valueWords + first * kv.ldv, kv.ldv)) {
      throw std::logic_error("bfloat16 attention without the bfloat16 kernels");
    }
  };
  // The output projection reads the context rows quantised: the task finishing a block's last
  // head quantises that block's rows (every head of them written), the same bits as a pass after
  // the join would give.
  input.prepare(frames, d, {&weights_.output});
  const bool quantize = input.keepsQuantized();
  std::vector<std::atomic<std::size_t>> headsDone(quantize ? blocks : 0);
  auto attend = [&](std::size_t index) {
    while (packed.load(std::memory_order_acquire) < packTasks) spinPause();
    const Cut c = cut(index);
    attendBlock(c.head, c.firstRow, c.rows, frames, q, kv, positions, context, vectorPath);
    if (quantize && headsDone[c.block].fetch_add(1, std::memory_order_acq_rel) + 1 == heads_) {
      input.quantize(context + c.firstRow * d, d, c.firstRow, c.firstRow + c.rows);
    }
  };
  // Every thread first takes rounding tasks while any is left, then chunks of consecutive
  // attention tasks: consecutive tasks are blocks of one head, which read the same keys, values and
  // table rows, so a thread finds them still in its L2 (measured at 15 threads, 30 s of speech:
  // about 3 % of the whole encoder against one task at a time).
  const std::size_t attentionTasks = heads_ * blocks;
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  constexpr std::size_t kChunkShare = 2;
  std::atomic<std::size_t> nextPack{0}, nextTask{0};
  parallelForOrInline(pool, threads, [&](std::size_t) {
    for (std::size_t i = nextPack.fetch_add(1, std::memory_order_relaxed); i < packTasks;
         i = nextPack.fetch_add(1, std::memory_order_relaxed)) {
      pack(i);
    }
    std::size_t first = 0, count = 0;
    while (claimChunk(nextTask, attentionTasks, kChunkShare * threads, first, count)) {
      for (std::size_t i = first; i < first + count; ++i) attend(i);
    }
  });
  QuantizedLinear::Call output = input.call(weights_.output, residual, d, 1.0f, 1.0f);
  if (!quantize) {
    output.x = context;
    output.ldx = d;
  }
  QuantizedLinear::applyBatch({&output, 1}, frames, pool);
}

void Attention::attendBlock(std::size_t head, std::size_t firstRow, std::size_t rows, std::size_t frames,
                            const float* q, KeysAndValues kv, PositionTable positions, float* context,
                            bool vectorPath) const {
  const std::size_t d = dModel_, dk = headDim_;
  const std::size_t offset = head * dk;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  const std::size_t centre = (positions.stride - 1) / 2;
  const bool words = scores_ == AttentionScores::Bfloat16;
  if (words || vectorPath) {
    kernels::RelativeAttentionBlock block;
    block.query = q + firstRow * d + offset;
    block.ldq = d;
    block.rows = rows;
    block.firstRow = firstRow;
    // Keys and table words hold two channels each.
    block.keys = kv.keys + (words ? offset / 2 : offset);
    block.values = kv.values + offset;
    block.ldkv = kv.ld;
    block.ldv = kv.ldv;
    block.frames = frames;
    block.positions = positions.data + (words ? offset / 2 : offset) * positions.stride;
    block.positionStride = positions.stride;
    block.positionCentre = centre;
    block.biasU = weights_.biasU + offset;
    block.biasV = weights_.biasV + offset;
    block.headDim = dk;
    block.scale = scale;
    block.context = context + firstRow * d + offset;
    block.ldc = d;
    thread_local std::vector<float> scratch;
    float* blockScratch = reuseScratch(scratch, kernels::relativeAttentionScratch(dk, frames));
    if (!(words ? kernels::relativeAttentionBf16(block, blockScratch) : kernels::relativeAttention(block, blockScratch))) {
      throw std::logic_error("attention kernel refused a block it was chosen for");
    }
    return;
  }

  const float* k = kv.keys;
  const float* v = kv.values;
  const std::size_t ldkv = kv.ld;
  const float* headPositions = positions.data + offset * positions.stride;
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

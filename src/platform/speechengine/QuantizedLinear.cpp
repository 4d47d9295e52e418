#include "platform/speechengine/QuantizedLinear.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/speechengine/Int8Gemm.h"
#include "platform/speechengine/Kernels.h"
#include "platform/compute/PageRelease.h"
#include "platform/compute/SpinPause.h"
#include "platform/compute/ThreadPool.h"

namespace murmly {

namespace {

// Output rows per SGEMM call: SGEMM repacks the activations for every call, which costs about as
// much as the product when a call covers only 16 outputs; 64 keeps that to a small share.
constexpr std::size_t kSgemmPanelRows = 64;
// Panels per task of the panel kernel. More would read each row tile's inputs once for several
// panels, but measured on 15 cores one is faster: fewer, larger tasks balance worse.
constexpr std::size_t kPanelsPerTask = 1;
// Fewer rows than this take the SGEMM path.
constexpr std::size_t kMinPanelKernelRows = 8;
// The row split: at least this many tasks per thread, of at least this many rows.
constexpr std::size_t kMinTasksPerThread = 3;
constexpr std::size_t kMinRowsPerPart = 24;

// The integer product: output strips (16 columns) go in groups of this many, the width of the
// kernels' widest tile; rows in blocks of whole tiles of every kernel set (6 and 4 rows). From
// kFineUnitRows rows on, a block is one quantum: the last units of a product are what every other
// thread waits for, and a slowed thread's last unit then holds them a quarter as long (measured
// on 15 threads, 30 s of speech: about 2 % faster; the same on 8). Shorter inputs, where more
// units cost more than they save, keep blocks of up to kMaxCallRows, fewer where a product has
// so few groups that there would be fewer than kUnitsPerThread units per thread. A thread
// multiplies the consecutive blocks of one group it holds kMaxCallRows rows per call, over weights
// that stay in L2. Rows are quantised in chunks of kQuantizeRows by the first task that needs them.
constexpr std::size_t kBlockStrips = 4;
constexpr std::size_t kRowQuantum = 12;
constexpr std::size_t kMaxCallRows = 4 * kRowQuantum;
constexpr std::size_t kFineUnitRows = 4 * kMaxCallRows;
constexpr std::size_t kUnitsPerThread = 8;
constexpr std::size_t kQuantizeRows = kRowQuantum;
// A chunk takes 1/(kChunkShare·threads) of the units left: large chunks while there is much to
// do (each reads its groups' weights once), single units at the end.
constexpr std::size_t kChunkShare = 2;
// Σ q_x·q_w is at most 255·128 per input: an int32 holds it for 65536 inputs.
constexpr std::size_t kMaxIntegerDepth = 65536;

using kernels::int8gemm::kQuadBytes;
using kernels::int8gemm::kStripColumns;

std::string describe(const LinearWeightView& view) { return std::to_string(view.out) + "x" + std::to_string(view.in); }

int nibbleValue(const std::uint8_t* row, std::size_t k) {
  const unsigned v = (static_cast<unsigned>(row[k / 2]) >> (4 * (k & 1))) & 0x0Fu;
  return static_cast<int>(v) - static_cast<int>((v & 0x08u) << 1);
}

}  // namespace

// Int8: `bytes` holds strips × quads × 64 weights (Int8Gemm.h). Int4: the same order with two
// values per byte, 32 bytes per quad: byte b holds value b in its low nibble and value b + 32 in its
// high one, so that one block unpacks with a few vector operations.
struct QuantizedLinear::Packed {
  std::size_t strips = 0, quads = 0;
  bool nibbles = false;
  std::vector<std::uint8_t> bytes;
  std::vector<float> colScale;         // Int8, per column (strips·16)
  std::vector<std::int32_t> colSum;    // Int8
  std::size_t groupQuads = 0;          // Int4
  std::vector<float> groupScale;       // Int4, [strip][group][16]
  std::vector<float> scaledColSum;     // Int4

  std::size_t groups() const { return groupQuads == 0 ? 0 : quads / groupQuads; }
};

QuantizedLinear::QuantizedLinear(const LinearWeightView& view) : view_(view) {
  if (view.out == 0 || view.in == 0) throw std::invalid_argument("linear weight " + describe(view) + " is empty");
  if (view.data == nullptr) throw std::invalid_argument("linear weight " + describe(view) + " has no data");
  if (view.format != WeightFormat::Float32 && view.scales == nullptr) {
    throw std::invalid_argument("quantised linear weight " + describe(view) + " has no scales");
  }
  if (view.format == WeightFormat::Int4 &&
      (view.groupSize == 0 || view.groupSize % 2 != 0 || view.in % view.groupSize != 0)) {
    throw std::invalid_argument("int4 linear weight " + describe(view) + " has group size " +
                                std::to_string(view.groupSize) + ", which must be even and divide " +
                                std::to_string(view.in));
  }
  const bool integer = (view.format == WeightFormat::Int8 ||
                        (view.format == WeightFormat::Int4 && view.groupSize % 4 == 0)) &&
                       view.in <= kMaxIntegerDepth;
  if (!integer) return;

  auto packed = std::make_shared<Packed>();
  const std::size_t out = view.out, in = view.in;
  packed->strips = (out + kStripColumns - 1) / kStripColumns;
  packed->quads = kernels::int8gemm::quadsFor(in);
  const std::size_t columns = packed->strips * kStripColumns;
  // The weight of column o for input k, 0 past the matrix.
  auto place = [&](auto&& weight, auto&& put) {
    for (std::size_t s = 0; s < packed->strips; ++s) {
      for (std::size_t q = 0; q < packed->quads; ++q) {
        for (std::size_t j = 0; j < kStripColumns; ++j) {
          for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t o = s * kStripColumns + j, k = 4 * q + i;
            put((s * packed->quads + q) * kQuadBytes + 4 * j + i, o < out && k < in ? weight(o, k) : 0);
          }
        }
      }
    }
  };
  if (view.format == WeightFormat::Int8) {
    const auto* q = static_cast<const std::int8_t*>(view.data);
    packed->bytes.assign(packed->strips * packed->quads * kQuadBytes, 0);
    packed->colScale.assign(columns, 0.0f);
    packed->colSum.assign(columns, 0);
    // Row by row: each row's quads go to one column of its strip, 64 bytes apart.
    for (std::size_t o = 0; o < out; ++o) {
      const std::int8_t* row = q + o * in;
      std::uint8_t* column = packed->bytes.data() + (o / kStripColumns) * packed->quads * kQuadBytes +
                             4 * (o % kStripColumns);
      for (std::size_t k = 0; k < in; k += 4) {
        std::memcpy(column + k / 4 * kQuadBytes, row + k, std::min<std::size_t>(4, in - k));
      }
      std::int32_t sum = 0;
      for (std::size_t k = 0; k < in; ++k) sum += row[k];
      packed->colSum[o] = sum;
      packed->colScale[o] = view.scales[o];
    }
  } else {
    const auto* nib = static_cast<const std::uint8_t*>(view.data);
    packed->nibbles = true;
    packed->groupQuads = view.groupSize / 4;
    packed->bytes.assign(packed->strips * packed->quads * kQuadBytes / 2, 0);
    place([&](std::size_t o, std::size_t k) { return nibbleValue(nib + o * (in / 2), k); },
          [&](std::size_t at, int value) {
            const std::size_t quad = at / kQuadBytes, b = at % kQuadBytes, half = kQuadBytes / 2;
            const auto bits = static_cast<std::uint8_t>(value & 0x0F);
            std::uint8_t& byte = packed->bytes[quad * half + b % half];
            byte = static_cast<std::uint8_t>(byte | (b < half ? bits : bits << 4));
          });
    const std::size_t groups = in / view.groupSize;
    packed->groupScale.assign(packed->strips * groups * kStripColumns, 0.0f);
    packed->scaledColSum.assign(columns, 0.0f);
    for (std::size_t o = 0; o < out; ++o) {
      double scaled = 0.0;
      for (std::size_t g = 0; g < groups; ++g) {
        const float scale = view.scales[o * groups + g];
        packed->groupScale[((o / kStripColumns) * groups + g) * kStripColumns + o % kStripColumns] = scale;
        std::int32_t sum = 0;
        for (std::size_t k = g * view.groupSize; k < (g + 1) * view.groupSize; ++k) sum += nibbleValue(nib + o * (in / 2), k);
        scaled += static_cast<double>(scale) * sum;
      }
      packed->scaledColSum[o] = static_cast<float>(scaled);
    }
  }
  packed_ = std::move(packed);
  // Once repacked, the stored weight is read again only by dequantizeRows(): its pages (for the model
  // files, clean pages of a read-only mapping) are handed back to the kernel so that they no longer
  // count against the process; a later read faults them in again. MADV_PAGEOUT only reclaims, never
  // discards, so it is safe on any memory.
  releaseWholePages(view.data, view.format == WeightFormat::Int8 ? out * in : out * in / 2,
                    PageRelease::pageOut);
}

void QuantizedLinear::dequantizeRows(std::size_t first, std::size_t count, float* out) const {
  const std::size_t in = view_.in;
  switch (view_.format) {
    case WeightFormat::Float32: {
      const float* w = static_cast<const float*>(view_.data) + first * in;
      std::copy(w, w + count * in, out);
      return;
    }
    case WeightFormat::Int8: {
      const auto* q = static_cast<const std::int8_t*>(view_.data);
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t o = first + r;
        kernels::dequantizeInt8(q + o * in, in, view_.scales[o], out + r * in);
      }
      return;
    }
    case WeightFormat::Int4: {
      const auto* packed = static_cast<const std::uint8_t*>(view_.data);
      const std::size_t groups = in / view_.groupSize;
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t o = first + r;
        kernels::dequantizeInt4(packed + o * (in / 2), in, view_.scales + o * groups, view_.groupSize, out + r * in);
      }
      return;
    }
  }
}

void QuantizedLinear::packPanel(std::size_t first, float* panel) const {
  const std::size_t width = kernels::kPanelWidth, in = view_.in;
  const std::size_t count = std::min(width, view_.out - first);
  if (count == width) {
    if (view_.format == WeightFormat::Int8 &&
        kernels::packInt8Panel(static_cast<const std::int8_t*>(view_.data) + first * in, in, view_.scales + first,
                               panel)) {
      return;
    }
    if (view_.format == WeightFormat::Int4 &&
        kernels::packInt4Panel(static_cast<const std::uint8_t*>(view_.data) + first * (in / 2), in,
                               view_.scales + first * (in / view_.groupSize), view_.groupSize, panel)) {
      return;
    }
  }
  thread_local std::vector<float> rowsBuffer;
  rowsBuffer.resize(std::max(rowsBuffer.size(), count * in));
  dequantizeRows(first, count, rowsBuffer.data());
  kernels::transpose(rowsBuffer.data(), count, in, in, panel, width);
  if (count < width) {
    for (std::size_t k = 0; k < in; ++k) std::fill(panel + k * width + count, panel + (k + 1) * width, 0.0f);
  }
}

namespace {

// Chunks of activation rows quantised by whichever task needs them first. A chunk is free, being
// quantised by one thread (which never waits while it holds it), or done.
enum ChunkState : std::uint32_t { kChunkFree = 0, kChunkBusy = 1, kChunkDone = 2 };

}  // namespace

// Activation rows quantised in chunks of kQuantizeRows by whichever task needs them first, for
// apply() on float rows: the product then needs no quantisation pass and join of its own.
struct QuantizedLinear::LazyRows {
  const float* x = nullptr;
  std::size_t ldx = 0, rows = 0, in = 0;
  // Where the chunks go: the rows the tasks' QuantizedRows read.
  std::uint8_t* bytes = nullptr;
  std::size_t stride = 0;
  float* scale = nullptr;
  std::int32_t* zero = nullptr;
  std::atomic<std::uint32_t>* state = nullptr;

  void quantizeChunk(std::size_t chunk) const {
    const std::size_t begin = chunk * kQuantizeRows, end = std::min(rows, begin + kQuantizeRows);
    quantizeRows(x + begin * ldx, ldx, end - begin, in, bytes + begin * stride, scale + begin, zero + begin);
  }

  // Makes sure the rows [begin, end) are quantised: claims and quantises their free chunks, and
  // while another task still holds one of them, quantises free chunks of the rows up to `limit`
  // (which this task needs later) instead of only waiting. The release store publishes a chunk's
  // bytes, scales and zero points to every acquiring reader.
  bool claim(std::size_t chunk) const {
    std::uint32_t s = state[chunk].load(std::memory_order_acquire);
    if (s != kChunkFree || !state[chunk].compare_exchange_strong(s, kChunkBusy, std::memory_order_acquire)) {
      return false;
    }
    quantizeChunk(chunk);
    state[chunk].store(kChunkDone, std::memory_order_release);
    return true;
  }
  void ensure(std::size_t begin, std::size_t end, std::size_t limit) const {
    const std::size_t last = (end + kQuantizeRows - 1) / kQuantizeRows;
    const std::size_t lastNeeded = (limit + kQuantizeRows - 1) / kQuantizeRows;
    std::size_t ahead = last;
    for (std::size_t c = begin / kQuantizeRows; c < last; ++c) {
      claim(c);
      while (state[c].load(std::memory_order_acquire) != kChunkDone) {
        while (ahead < lastNeeded && !claim(ahead)) ++ahead;
        if (ahead < lastNeeded) continue;
        spinPause();
      }
    }
  }
};

std::size_t QuantizedLinear::quantizedStride(std::size_t in) { return kernels::int8gemm::activationStride(in); }

void QuantizedLinear::quantizeRows(const float* x, std::size_t ldx, std::size_t rows, std::size_t in,
                                   std::uint8_t* bytes, float* scale, std::int32_t* zero) {
  if (rows > 0) kernels::int8gemm::activeKernels().quantize(x, ldx, rows, in, bytes, scale, zero);
}

QuantizedLinear::Split QuantizedLinear::split(std::size_t rows, ThreadPool* pool) const {
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  Split s;
  if (packed_ != nullptr) {
    // Each output is computed the same way in any unit, so the result does not depend on the
    // split, only the speed does.
    const std::size_t groups = (packed_->strips + kBlockStrips - 1) / kBlockStrips;
    std::size_t blockRows = rows >= kFineUnitRows ? kRowQuantum : kMaxCallRows;
    while (blockRows > kRowQuantum && groups * ((rows + blockRows - 1) / blockRows) < kUnitsPerThread * threads) {
      blockRows -= kRowQuantum;
    }
    // Blocks of equal size: rows spread over that many blocks, rounded up to whole quanta.
    const std::size_t blocks = (rows + blockRows - 1) / blockRows;
    s.rowsPerBlock = ((rows + blocks - 1) / blocks + kRowQuantum - 1) / kRowQuantum * kRowQuantum;
    s.rowBlocks = (rows + s.rowsPerBlock - 1) / s.rowsPerBlock;
    s.units = groups * s.rowBlocks;
    s.threads = threads;
    s.tasks = std::min(threads, s.units);
    return s;
  }
  // Below a few rows the panel's transposition is not repaid: a matrix-vector product reads each
  // weight once either way, and SGEMM reads float weights where they lie.
  s.panelKernel = kernels::hasPanelKernel() && rows >= kMinPanelKernelRows;
  s.width = s.panelKernel ? kernels::kPanelWidth * kPanelsPerTask : kSgemmPanelRows;
  const std::size_t panels = (view_.out + s.width - 1) / s.width;
  // Split the rows too when there are few panels, so that every thread gets work; each part
  // expands its panels again, one pass over them against rows/parts dot products per weight.
  // Each output is computed the same way whatever the split, so the result is the same bits on
  // any pool.
  const std::size_t wantedParts = (kMinTasksPerThread * threads + panels - 1) / panels;
  const std::size_t maxParts = std::max<std::size_t>(1, rows / kMinRowsPerPart);
  s.rowParts = std::clamp<std::size_t>(wantedParts, 1, maxParts);
  s.rowsPerPart = (rows + s.rowParts - 1) / s.rowParts;
  s.tasks = panels * s.rowParts;
  return s;
}

void QuantizedLinear::runTask(const Call& call, std::size_t rows, const Split& split, std::size_t task,
                              const LazyRows* lazy) const {
  if (packed_ != nullptr) return integerTask(call, rows, split, lazy);
  floatTask(call, rows, split, task);
}

// A thread's chunks of an integer product's units, taken from the product's shared counter.
struct QuantizedLinear::UnitChunks {
  const Split& split;
  std::size_t first = 0, count = 0;  // the chunk being multiplied
  std::size_t nextFirst = 0, nextCount = 0;
  bool ahead = false;  // the next chunk is already claimed

  // Claims the next chunk: 1/(kChunkShare·threads) of the units left, at least one.
  bool claim(std::size_t& chunkFirst, std::size_t& chunkCount) const {
    return claimChunk(*split.next, split.units, kChunkShare * split.threads, chunkFirst, chunkCount);
  }
  // Called as the chunk's last unit starts: while many units are left, claims the next chunk so
  // that its first weights come into L2 while that unit multiplies (they are in memory: a call's
  // weights are read once). Near the end it does not: a chunk held while another still runs
  // would leave a thread idle. The next chunk's first unit, or split.units.
  std::size_t claimAhead() {
    ahead = split.units - split.next->load(std::memory_order_relaxed) > kChunkShare * split.threads &&
            claim(nextFirst, nextCount);
    return ahead ? nextFirst : split.units;
  }
  bool advance() {
    if (!ahead) return claim(first, count);
    first = nextFirst;
    count = nextCount;
    ahead = false;
    return true;
  }
};

void QuantizedLinear::integerTask(const Call& call, std::size_t rows, const Split& split, const LazyRows* lazy) const {
  // Chunks of units until none is left: a thread that starts late, or runs slowly, simply takes
  // fewer of them.
  UnitChunks chunks{split};
  while (chunks.advance()) integerUnits(call, rows, split, chunks, lazy);
}

void QuantizedLinear::integerUnits(const Call& call, std::size_t rows, const Split& split, UnitChunks& chunks,
                                   const LazyRows* lazy) const {
  namespace gemm = kernels::int8gemm;
  const gemm::KernelSet& set = gemm::activeKernels();
  const Packed& packed = *packed_;
  const QuantizedRows& x = *call.quantized;
  const std::size_t groups = packed.groups();
  const std::size_t storedQuadBytes = packed.nibbles ? kQuadBytes / 2 : kQuadBytes;
  const std::size_t firstUnit = chunks.first, endUnit = chunks.first + chunks.count;
  // alpha goes into the rows' scales (as one product with the activation scale), once the rows
  // are quantised.
  thread_local std::vector<float> scaled;
  if (call.alpha != 1.0f && scaled.size() < rows) scaled.resize(rows);
  // Units in order: group by group, each group's row blocks downwards. The run of units of one
  // group is one product per row block (each block waits only for its own rows when they are
  // still to quantise), over weights that stay in L2 from block to block.
  for (std::size_t unit = firstUnit; unit < endUnit;) {
    const std::size_t group = unit / split.rowBlocks;
    const std::size_t runEnd = std::min(endUnit, (group + 1) * split.rowBlocks);
    const std::size_t first = group * kBlockStrips, count = std::min(kBlockStrips, packed.strips - first);
    const std::size_t firstColumn = first * kStripColumns;
    gemm::Product p;
    p.lda = x.stride;
    p.strips = count;
    p.quads = packed.quads;
    p.cols = std::min(count * kStripColumns, view_.out - firstColumn);
    if (packed.nibbles) {
      // Unpacked just before the product reads them (still in L2).
      thread_local std::vector<std::int8_t> unpacked;
      const std::size_t quadCount = count * packed.quads;
      if (unpacked.size() < quadCount * kQuadBytes) unpacked.resize(quadCount * kQuadBytes);
      set.unpackNibbles(packed.bytes.data() + first * packed.quads * storedQuadBytes, quadCount, unpacked.data());
      p.weights = unpacked.data();
      p.groupQuads = packed.groupQuads;
      p.groupScale = packed.groupScale.data() + first * groups * kStripColumns;
      p.scaledColSum = packed.scaledColSum.data() + firstColumn;
    } else {
      p.weights = reinterpret_cast<const std::int8_t*>(packed.bytes.data()) + first * packed.quads * kQuadBytes;
      p.colScale = packed.colScale.data() + firstColumn;
      p.colSum = packed.colSum.data() + firstColumn;
    }
    p.beta = call.beta;
    p.ldc = call.ldy;
    // The run's blocks in calls of up to kMaxCallRows rows; each call waits only for its own rows
    // when they are still to quantise.
    const std::size_t callBlocks = std::max<std::size_t>(1, kMaxCallRows / split.rowsPerBlock);
    while (unit < runEnd) {
      const std::size_t callEnd = std::min(runEnd, unit + callBlocks);
      const std::size_t r = (unit % split.rowBlocks) * split.rowsPerBlock;
      const std::size_t blockRows = std::min((callEnd - unit) * split.rowsPerBlock, rows - r);
      p.ahead = nullptr;
      p.aheadBytes = 0;
      if (callEnd == runEnd) {
        // The next group this thread multiplies (in this chunk, or the first of its next one),
        // fetched into L2 while the last call of this one multiplies.
        const std::size_t following = runEnd < endUnit ? runEnd : chunks.claimAhead();
        const std::size_t nextGroup = following < split.units ? following / split.rowBlocks : group;
        if (nextGroup != group) {
          const std::size_t nextFirst = nextGroup * kBlockStrips;
          p.ahead = packed.bytes.data() + nextFirst * packed.quads * storedQuadBytes;
          p.aheadBytes = std::min(kBlockStrips, packed.strips - nextFirst) * packed.quads * storedQuadBytes;
        }
      }
      if (lazy != nullptr) lazy->ensure(r, r + blockRows, rows);
      p.a = x.bytes + r * x.stride;
      if (call.alpha == 1.0f) {
        p.rowScale = x.scale + r;
      } else {
        for (std::size_t i = 0; i < blockRows; ++i) scaled[r + i] = x.scale[r + i] * call.alpha;
        p.rowScale = scaled.data() + r;
      }
      p.rowZero = x.zero + r;
      p.rows = blockRows;
      p.c = call.y + r * call.ldy + firstColumn;
      set.product(p);
      if (call.epilogue == Epilogue::Silu) {
        for (std::size_t i = 0; i < p.rows; ++i) kernels::silu(p.c + i * call.ldy, p.cols);
      }
      unit = callEnd;
    }
  }
}

void QuantizedLinear::floatTask(const Call& call, std::size_t rows, const Split& split, std::size_t task) const {
  const std::size_t width = split.width, parts = split.rowParts, rowsPerPart = split.rowsPerPart;
  const std::size_t first = (task / parts) * width;
  const std::size_t firstRow = (task % parts) * rowsPerPart;
  if (firstRow >= rows) return;
  const std::size_t count = std::min(width, view_.out - first);
  const std::size_t partRows = std::min(rowsPerPart, rows - firstRow);
  const float* xs = call.x + firstRow * call.ldx;
  float* out = call.y + firstRow * call.ldy + first;
  thread_local std::vector<float> buffer;
  if (split.panelKernel) {
    const std::size_t panelFloats = view_.in * kernels::kPanelWidth;
    const std::size_t panelCount = (count + kernels::kPanelWidth - 1) / kernels::kPanelWidth;
    buffer.resize(std::max(buffer.size(), panelCount * panelFloats));
    for (std::size_t p = 0; p < panelCount; ++p) {
      packPanel(first + p * kernels::kPanelWidth, buffer.data() + p * panelFloats);
    }
    kernels::panelProduct(xs, call.ldx, partRows, view_.in, buffer.data(), count, call.alpha, call.beta, out,
                          call.ldy);
  } else {
    const float* w = nullptr;
    if (view_.format == WeightFormat::Float32) {
      w = static_cast<const float*>(view_.data) + first * view_.in;
    } else {
      buffer.resize(std::max(buffer.size(), count * view_.in));
      dequantizeRows(first, count, buffer.data());
      w = buffer.data();
    }
    kernels::gemmTransB(partRows, count, view_.in, call.alpha, xs, call.ldx, w, view_.in, call.beta, out, call.ldy);
  }
  if (call.epilogue == Epilogue::Silu) {
    for (std::size_t r = 0; r < partRows; ++r) kernels::silu(out + r * call.ldy, count);
  }
}

void QuantizedLinear::applyBatch(std::span<const Call> calls, std::size_t rows, ThreadPool* pool) {
  if (rows == 0 || calls.empty()) return;
  kernels::useSingleThreadedBlas();
  constexpr std::size_t kMaxCalls = 8;
  if (calls.size() > kMaxCalls) throw std::invalid_argument("a batch holds at most 8 products");
  Split splits[kMaxCalls];
  std::atomic<std::size_t> next[kMaxCalls];
  std::size_t firstTask[kMaxCalls + 1] = {0};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.linear->integerProduct() ? call.quantized == nullptr : call.x == nullptr) {
      throw std::invalid_argument("a batched product lacks the input its weight format needs");
    }
    splits[i] = call.linear->split(rows, pool);
    next[i].store(0, std::memory_order_relaxed);
    splits[i].next = &next[i];
    firstTask[i + 1] = firstTask[i] + splits[i].tasks;
  }
  parallelForOrInline(pool, firstTask[calls.size()], [&](std::size_t task) {
    std::size_t i = 0;
    while (task >= firstTask[i + 1]) ++i;
    calls[i].linear->runTask(calls[i], rows, splits[i], task - firstTask[i], nullptr);
  });
}

void QuantizedLinear::apply(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy, float alpha,
                            float beta, ThreadPool* pool, Epilogue epilogue) const {
  if (rows == 0) return;
  Call call{this, x, ldx, nullptr, y, ldy, alpha, beta, epilogue};
  if (packed_ == nullptr) return applyBatch({&call, 1}, rows, pool);

  // The quantised rows live in the calling thread's buffers; the pool's threads read them through
  // these pointers (a thread_local named inside the tasks would be each worker's own).
  const std::size_t in = view_.in, stride = quantizedStride(in);
  thread_local std::vector<std::uint8_t> activationBuffer;
  thread_local std::vector<float> scaleBuffer;
  thread_local std::vector<std::int32_t> zeroBuffer;
  thread_local std::unique_ptr<std::atomic<std::uint32_t>[]> chunkBuffer;
  thread_local std::size_t chunkCapacity = 0;
  if (activationBuffer.size() < rows * stride) activationBuffer.resize(rows * stride);
  if (scaleBuffer.size() < rows) {
    scaleBuffer.resize(rows);
    zeroBuffer.resize(rows);
  }
  const std::size_t chunks = (rows + kQuantizeRows - 1) / kQuantizeRows;
  if (chunkCapacity < chunks) {
    chunkBuffer = std::make_unique<std::atomic<std::uint32_t>[]>(chunks);
    chunkCapacity = chunks;
  }
  for (std::size_t c = 0; c < chunks; ++c) chunkBuffer[c].store(kChunkFree, std::memory_order_relaxed);
  const QuantizedRows quantized{activationBuffer.data(), stride, scaleBuffer.data(), zeroBuffer.data()};
  const LazyRows lazy{x,      ldx, rows, in, activationBuffer.data(), stride, scaleBuffer.data(), zeroBuffer.data(),
                      chunkBuffer.get()};
  call.quantized = &quantized;
  kernels::useSingleThreadedBlas();
  Split s = split(rows, pool);
  std::atomic<std::size_t> next{0};
  s.next = &next;
  parallelForOrInline(pool, s.tasks, [&](std::size_t) { integerTask(call, rows, s, &lazy); });
}

}  // namespace murmly

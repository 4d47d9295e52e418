#include "platform/speechengine/QuantizedLinear.h"

#include <algorithm>
#include <array>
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

// The integer product: output strips (16 columns) are handed to tasks in groups of this many, the
// width of the kernels' widest tile; rows are quantised in chunks of kQuantizeRows by the first task
// that needs them, and cut into at most kMaxRowParts ranges.
constexpr std::size_t kBlockStrips = 4;
constexpr std::size_t kQuantizeRows = 16;
constexpr std::size_t kMaxRowParts = 16;
constexpr std::size_t kIntegerTasksPerThread = 4;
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

namespace {

// The quads of `strips` strips of nibbles, unpacked to int8.
void unpackNibbles(const std::uint8_t* packed, std::size_t quadCount, std::int8_t* out) {
  for (std::size_t q = 0; q < quadCount; ++q) {
    const std::uint8_t* src = packed + q * (kQuadBytes / 2);
    std::int8_t* dst = out + q * kQuadBytes;
    for (std::size_t b = 0; b < kQuadBytes / 2; ++b) {
      const int lo = src[b] & 0x0F, hi = src[b] >> 4;
      dst[b] = static_cast<std::int8_t>((lo ^ 8) - 8);
      dst[b + kQuadBytes / 2] = static_cast<std::int8_t>((hi ^ 8) - 8);
    }
  }
}

}  // namespace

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

// How one integer product is cut into tasks: rows in `rowParts` ranges of whole row tiles, output
// strips in `columnParts` ranges of whole groups of kBlockStrips. Each task takes one range of each.
struct ProductSplit {
  std::size_t rowParts = 1, columnParts = 1;
  std::size_t rowsPerPart = 0, stripsPerPart = 0;
};

// The split that ends soonest when every thread takes tasks from a common counter: counted in units
// of one row tile by one group of strips, the longest task times the rounds of tasks a thread runs.
// At least kIntegerTasksPerThread tasks per thread where there are enough units: one task per thread
// would be as fast on idle cores, but a core slowed by its neighbour (or by the host taking its
// time) would then hold up the whole product. Columns are cut before rows (a row part reads the
// block's weights again); among splits that end at the same time, the one with fewer tasks wins.
// Depends only on the shape and the pool's size; the result does not depend on it at all (each
// output is computed the same way in any task).
ProductSplit splitProduct(std::size_t rows, std::size_t strips, std::size_t tileRows, std::size_t threads) {
  const std::size_t rowTiles = (rows + tileRows - 1) / tileRows;
  const std::size_t groups = (strips + kBlockStrips - 1) / kBlockStrips;
  const std::size_t maxRowParts = std::min(rowTiles, kMaxRowParts);
  const std::size_t minTasks = std::min(kIntegerTasksPerThread * threads, maxRowParts * groups);
  std::size_t best = SIZE_MAX, bestRows = 1, bestColumns = 1;
  for (std::size_t rowParts = 1; rowParts <= maxRowParts; ++rowParts) {
    const std::size_t tilesPerPart = (rowTiles + rowParts - 1) / rowParts;
    for (std::size_t columnParts = 1; columnParts <= groups; ++columnParts) {
      const std::size_t groupsPerPart = (groups + columnParts - 1) / columnParts;
      const std::size_t tasks = rowParts * columnParts;
      if (tasks < minTasks) continue;
      const std::size_t rounds = (tasks + threads - 1) / threads;
      // A task costs about a tenth of a unit beyond its work (dispatch, the tiles' set-up).
      const std::size_t cost = 10 * rounds * tilesPerPart * groupsPerPart + rounds;
      if (cost < best) {
        best = cost;
        bestRows = rowParts;
        bestColumns = columnParts;
      }
    }
  }
  ProductSplit split;
  const std::size_t tilesPerPart = (rowTiles + bestRows - 1) / bestRows;
  const std::size_t groupsPerPart = (groups + bestColumns - 1) / bestColumns;
  split.rowsPerPart = tilesPerPart * tileRows;
  split.stripsPerPart = groupsPerPart * kBlockStrips;
  split.rowParts = (rows + split.rowsPerPart - 1) / split.rowsPerPart;
  split.columnParts = (strips + split.stripsPerPart - 1) / split.stripsPerPart;
  return split;
}

// splitProduct() searches a few hundred splits; an encoder asks for the same few shapes again and
// again, so each thread keeps the last ones it computed.
ProductSplit cachedSplit(std::size_t rows, std::size_t strips, std::size_t tileRows, std::size_t threads) {
  struct Entry {
    std::size_t rows = 0, strips = 0, tileRows = 0, threads = 0;
    ProductSplit split;
  };
  thread_local std::array<Entry, 16> cache;
  thread_local std::size_t next = 0;
  for (const Entry& e : cache) {
    if (e.rows == rows && e.strips == strips && e.tileRows == tileRows && e.threads == threads) return e.split;
  }
  Entry& e = cache[next];
  next = (next + 1) % cache.size();
  e = {rows, strips, tileRows, threads, splitProduct(rows, strips, tileRows, threads)};
  return e.split;
}

// Chunks of activation rows quantised by whichever task needs them first. A chunk is free, being
// quantised by one thread (which never waits while it holds it), or done.
enum ChunkState : std::uint32_t { kChunkFree = 0, kChunkBusy = 1, kChunkDone = 2 };

}  // namespace

void QuantizedLinear::applyInteger(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy,
                                   float alpha, float beta, ThreadPool* pool, Epilogue epilogue) const {
  namespace gemm = kernels::int8gemm;
  const gemm::KernelSet& set = gemm::activeKernels();
  const Packed& packed = *packed_;
  const std::size_t in = view_.in, stride = gemm::activationStride(in);

  // The quantised rows live in the calling thread's buffers; the pool's threads read them through
  // these pointers (a thread_local named inside the tasks would be each worker's own).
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
  std::uint8_t* const activations = activationBuffer.data();
  float* const rowScale = scaleBuffer.data();
  std::int32_t* const rowZero = zeroBuffer.data();
  std::atomic<std::uint32_t>* const chunkState = chunkBuffer.get();
  for (std::size_t c = 0; c < chunks; ++c) chunkState[c].store(kChunkFree, std::memory_order_relaxed);

  auto quantizeChunk = [&](std::size_t chunk) {
    const std::size_t begin = chunk * kQuantizeRows, end = std::min(rows, begin + kQuantizeRows);
    set.quantize(x + begin * ldx, ldx, end - begin, in, activations + begin * stride, rowScale + begin,
                 rowZero + begin);
    for (std::size_t r = begin; r < end; ++r) rowScale[r] *= alpha;
  };
  // Quantises the free chunks among [first, last), then waits for those other tasks hold. The
  // release store publishes a chunk's bytes, scales and zero points to every acquiring reader.
  auto ensureQuantized = [&](std::size_t first, std::size_t last) {
    bool held = false;
    for (std::size_t c = first; c < last; ++c) {
      std::uint32_t state = chunkState[c].load(std::memory_order_acquire);
      if (state == kChunkDone) continue;
      if (state == kChunkFree &&
          chunkState[c].compare_exchange_strong(state, kChunkBusy, std::memory_order_acquire)) {
        quantizeChunk(c);
        chunkState[c].store(kChunkDone, std::memory_order_release);
      } else {
        held = true;
      }
    }
    if (!held) return;
    for (std::size_t c = first; c < last; ++c) {
      while (chunkState[c].load(std::memory_order_acquire) != kChunkDone) spinPause();
    }
  };

  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  const ProductSplit split = cachedSplit(rows, packed.strips, set.tileRows, threads);
  const std::size_t groups = packed.groups();
  // Tasks in column-major order: the first tasks of a call, which run at once, cover different
  // rows where rows are split, so they quantise different chunks.
  parallelForOrInline(pool, split.rowParts * split.columnParts, [&](std::size_t task) {
    const std::size_t firstRow = (task % split.rowParts) * split.rowsPerPart;
    const std::size_t firstStrip = (task / split.rowParts) * split.stripsPerPart;
    const std::size_t partRows = std::min(split.rowsPerPart, rows - firstRow);
    const std::size_t strips = std::min(split.stripsPerPart, packed.strips - firstStrip);
    ensureQuantized(firstRow / kQuantizeRows, (firstRow + partRows + kQuantizeRows - 1) / kQuantizeRows);
    // Strips [first, first + count) of this task's rows.
    auto multiply = [&](std::size_t first, std::size_t count) {
      const std::size_t firstColumn = first * kStripColumns;
      gemm::Product p;
      p.a = activations + firstRow * stride;
      p.lda = stride;
      p.rowScale = rowScale + firstRow;
      p.rowZero = rowZero + firstRow;
      p.rows = partRows;
      p.strips = count;
      p.quads = packed.quads;
      p.cols = std::min(count * kStripColumns, view_.out - firstColumn);
      if (packed.nibbles) {
        thread_local std::vector<std::int8_t> unpacked;
        const std::size_t quadCount = count * packed.quads;
        if (unpacked.size() < quadCount * kQuadBytes) unpacked.resize(quadCount * kQuadBytes);
        unpackNibbles(packed.bytes.data() + first * packed.quads * kQuadBytes / 2, quadCount, unpacked.data());
        p.weights = unpacked.data();
        p.groupQuads = packed.groupQuads;
        p.groupScale = packed.groupScale.data() + first * groups * kStripColumns;
        p.scaledColSum = packed.scaledColSum.data() + firstColumn;
      } else {
        p.weights = reinterpret_cast<const std::int8_t*>(packed.bytes.data()) + first * packed.quads * kQuadBytes;
        p.colScale = packed.colScale.data() + firstColumn;
        p.colSum = packed.colSum.data() + firstColumn;
      }
      p.beta = beta;
      p.c = y + firstRow * ldy + firstColumn;
      p.ldc = ldy;
      set.product(p);
      if (epilogue == Epilogue::Silu) {
        for (std::size_t r = 0; r < p.rows; ++r) kernels::silu(p.c + r * ldy, p.cols);
      }
    };
    // One group of strips at a time: int4 weights are unpacked just before the product reads them
    // (still in L2), and the epilogue finds the group's outputs in cache.
    for (std::size_t first = firstStrip; first < firstStrip + strips; first += kBlockStrips) {
      multiply(first, std::min(kBlockStrips, firstStrip + strips - first));
    }
  });
}

void QuantizedLinear::apply(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy, float alpha,
                            float beta, ThreadPool* pool, Epilogue epilogue) const {
  if (rows == 0) return;
  if (packed_ != nullptr) return applyInteger(x, rows, ldx, y, ldy, alpha, beta, pool, epilogue);
  kernels::useSingleThreadedBlas();
  // Below a few rows the panel's transposition is not repaid: a matrix-vector product reads each
  // weight once either way, and SGEMM reads float weights where they lie.
  const bool panelKernel = kernels::hasPanelKernel() && rows >= kMinPanelKernelRows;
  const std::size_t width = panelKernel ? kernels::kPanelWidth * kPanelsPerTask : kSgemmPanelRows;
  const std::size_t panels = (view_.out + width - 1) / width;
  // Split the rows too when there are few panels, so that every thread gets work; each part
  // expands its panels again, one pass over them against rows/parts dot products per weight.
  // Each output is computed the same way whatever the split, so the result is the same bits on
  // any pool.
  const std::size_t threads = pool == nullptr ? 1 : pool->size();
  const std::size_t wantedParts = (kMinTasksPerThread * threads + panels - 1) / panels;
  const std::size_t maxParts = std::max<std::size_t>(1, rows / kMinRowsPerPart);
  const std::size_t parts = std::clamp<std::size_t>(wantedParts, 1, maxParts);
  const std::size_t rowsPerPart = (rows + parts - 1) / parts;
  parallelForOrInline(pool, panels * parts, [&](std::size_t task) {
    const std::size_t first = (task / parts) * width;
    const std::size_t firstRow = (task % parts) * rowsPerPart;
    if (firstRow >= rows) return;
    const std::size_t count = std::min(width, view_.out - first);
    const std::size_t partRows = std::min(rowsPerPart, rows - firstRow);
    const float* xs = x + firstRow * ldx;
    float* out = y + firstRow * ldy + first;
    thread_local std::vector<float> buffer;
    if (panelKernel) {
      const std::size_t panelFloats = view_.in * kernels::kPanelWidth;
      const std::size_t panelCount = (count + kernels::kPanelWidth - 1) / kernels::kPanelWidth;
      buffer.resize(std::max(buffer.size(), panelCount * panelFloats));
      for (std::size_t p = 0; p < panelCount; ++p) {
        packPanel(first + p * kernels::kPanelWidth, buffer.data() + p * panelFloats);
      }
      kernels::panelProduct(xs, ldx, partRows, view_.in, buffer.data(), count, alpha, beta, out, ldy);
    } else {
      const float* w = nullptr;
      if (view_.format == WeightFormat::Float32) {
        w = static_cast<const float*>(view_.data) + first * view_.in;
      } else {
        buffer.resize(std::max(buffer.size(), count * view_.in));
        dequantizeRows(first, count, buffer.data());
        w = buffer.data();
      }
      kernels::gemmTransB(partRows, count, view_.in, alpha, xs, ldx, w, view_.in, beta, out, ldy);
    }
    if (epilogue == Epilogue::Silu) {
      for (std::size_t r = 0; r < partRows; ++r) kernels::silu(out + r * ldy, count);
    }
  });
}

}  // namespace murmly

/*
 * Converts 4-bit weights and their inputs into the layouts the product kernels read, and picks the
 * kernel set to run. Weights go from the mapped matrix through packMatrix() into groups of 16
 * rows, and dequantizeRow() turns one row back into floats from whichever form is present. Inputs
 * are shaped by resize() first and filled by assignBlocks() afterwards, because block addresses
 * depend on the stored token count and width. The integer flag of PreparedInput selects the layout
 * that gets filled, so it must match the kernels that read it.
 */
#include "platform/lm/QuantizedKernels.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/compute/PageRelease.h"
#include "platform/compute/ThreadPool.h"

namespace murmly::lm {

PackedMatrix::PackedMatrix(std::size_t rowCount, std::size_t colCount) : rows(rowCount), cols(colCount) {
  // Blocks start on cache lines. (Huge pages made no measurable difference to decoding and
  // cost a few hundred milliseconds of page compaction at load.)
  const std::size_t bytes = (std::max<std::size_t>(64, byteSize()) + 63) / 64 * 64;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up; the
  // minimum of 64 keeps an empty matrix from asking for zero bytes. The memory starts
  // uninitialised, and packRowGroups() writes every block.
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes));
  if (!p) throw std::bad_alloc();
  storage_.reset(p);
}

void PackedMatrix::Free::operator()(std::uint8_t* p) const { std::free(p); }

void QuantizedInput::resize(std::size_t tokenCount, std::size_t width) {
  tokens = tokenCount;
  cols = width;
  values.resize(tokenCount * width);
  scales.resize(tokenCount * blocks());
  sums.resize(tokenCount * blocks());
}

// Scales and sums are stored token by token, while the codes are tiled, so the step between a
// token's blocks varies. With 20 tokens, tokens 0 to 15 step 16 * 64 = 1024 bytes and tokens 16 to
// 19 step 4 * 64 = 256.
void QuantizedInput::assignBlocks(const float* x, std::size_t first, std::size_t last) {
  const std::size_t n = blocks();
  const auto quantize = bestQuantizedKernels().quantizeRow;
  for (std::size_t t = 0; t < tokens; ++t) {
    quantize(x + t * cols + first * kBlock, last - first, const_cast<std::int8_t*>(block(t, first)), blockStride(t),
             scales.data() + t * n + first, sums.data() + t * n + first);
  }
}

void QuantizedInput::assign(const float* x, std::size_t tokenCount, std::size_t width) {
  resize(tokenCount, width);
  assignBlocks(x, 0, blocks());
}

void PreparedInput::resize(std::size_t tokenCount, std::size_t width) {
  tokens = tokenCount;
  cols = width;
  // Only the chosen form is resized; the other keeps whatever an earlier call left in it.
  if (integer) {
    quantized.resize(tokenCount, width);
    return;
  }
  values.resize(tokenCount * width);
  blockSums.resize(tokenCount * (width / 64));
}

void PreparedInput::assign(const float* x, std::size_t tokenCount, std::size_t width) {
  resize(tokenCount, width);
  assignBlocks(x, 0, width / 64);
}

void PreparedInput::assignBlocks(const float* x, std::size_t first, std::size_t last) {
  if (integer) {
    quantized.assignBlocks(x, first, last);
    return;
  }
  const std::size_t blocks = cols / 64;
  const std::size_t width = cols;
  for (std::size_t t = 0; t < tokens; ++t) {
    const float* in = x + t * width;
    for (std::size_t b = first; b < last; ++b) {
      float* out = const_cast<float*>(block(t, b));
      float sum = 0;
      // Splits the block into even and odd inputs: in block 1, i = 3 sends input 70 to slot 3 and
      // input 71 to slot 35.
      for (std::size_t i = 0; i < 32; ++i) {
        out[i] = in[64 * b + 2 * i];
        out[32 + i] = in[64 * b + 2 * i + 1];
        sum += in[64 * b + 2 * i] + in[64 * b + 2 * i + 1];
      }
      blockSums[t * blocks + b] = sum;
    }
  }
}

namespace {

// Reverses packRowGroups() for one row. Row 37 is row 5 of group 2, so in each block its scale
// lies at byte 512 + 10 and its bias at 512 + 32 + 10.
void dequantizePackedRow(const PackedMatrix& w, std::size_t row, float* out) {
  const std::size_t g = row / PackedMatrix::kRows;
  const std::size_t i = row % PackedMatrix::kRows;
  for (std::size_t b = 0; b < w.blocks(); ++b) {
    const std::uint8_t* block = w.block(g, b);
    const float scale = bf16ToFloat(block + PackedMatrix::kCodeBytes + 2 * i);
    const float bias = bf16ToFloat(block + PackedMatrix::kCodeBytes + 2 * PackedMatrix::kRows + 2 * i);
    float* o = out + b * PackedMatrix::kBlock;
    for (std::size_t c = 0; c < 8; ++c) {
      for (std::size_t j = 0; j < 4; ++j) {
        const std::uint8_t byte = block[64 * c + 4 * i + j];
        o[8 * c + j] = scale * static_cast<float>(byte & 0x0F) + bias;
        o[8 * c + 4 + j] = scale * static_cast<float>(byte >> 4) + bias;
      }
    }
  }
}

void packRowGroups(const QuantizedMatrix& w, PackedMatrix& packed, std::size_t first, std::size_t last) {
  constexpr std::size_t kRows = PackedMatrix::kRows;
  const std::size_t rowBytes = w.cols / 2;
  const std::size_t groups = w.groupsPerRow();
  for (std::size_t g = first; g < last; ++g) {
    for (std::size_t b = 0; b < packed.blocks(); ++b) {
      std::uint8_t* out = packed.data() + (g * packed.blocks() + b) * PackedMatrix::kBlockBytes;
      // The last group may have fewer than 16 real rows, and the loop below stops at the first
      // missing one. Clearing the block first makes those rows zero codes, scales and biases.
      std::memset(out, 0, PackedMatrix::kBlockBytes);
      for (std::size_t i = 0; i < kRows; ++i) {
        const std::size_t r = g * kRows + i;
        if (r >= w.rows) break;
        // Chunk c takes the block's codes 8 c ... 8 c + 7, which are the file's bytes 4 c ... 4 c + 3
        // (two codes each, the lower first): inputs 8 c + j from bytes 4 c and 4 c + 1, inputs
        // 8 c + 4 + j from bytes 4 c + 2 and 4 c + 3.
        const std::uint8_t* in = w.words + r * rowBytes + b * 32;
        for (std::size_t c = 0; c < 8; ++c) {
          const std::uint8_t b0 = in[4 * c], b1 = in[4 * c + 1], b2 = in[4 * c + 2], b3 = in[4 * c + 3];
          std::uint8_t* o = out + 64 * c + 4 * i;
          // b0 holds inputs 0 and 1 of the chunk and b2 holds inputs 4 and 5, so o[0] pairs inputs
          // 0 and 4, and o[1] pairs 1 and 5. The cast drops the bits that the shift moves above
          // the byte.
          o[0] = static_cast<std::uint8_t>((b0 & 0x0F) | (b2 << 4));
          o[1] = static_cast<std::uint8_t>((b0 >> 4) | (b2 & 0xF0));
          o[2] = static_cast<std::uint8_t>((b1 & 0x0F) | (b3 << 4));
          o[3] = static_cast<std::uint8_t>((b1 >> 4) | (b3 & 0xF0));
        }
        // A weight group may span several blocks: with a groupSize of 128, blocks 0 and 1 both
        // copy group 0's scale and bias.
        const std::size_t group = r * groups + b * PackedMatrix::kBlock / w.groupSize;
        std::memcpy(out + PackedMatrix::kCodeBytes + 2 * i, w.scales + 2 * group, 2);
        std::memcpy(out + PackedMatrix::kCodeBytes + 2 * kRows + 2 * i, w.biases + 2 * group, 2);
      }
    }
  }
}

}  // namespace

std::shared_ptr<const PackedMatrix> packMatrix(const QuantizedMatrix& w, ThreadPool* pool, bool dropSource) {
  auto packed = std::make_shared<PackedMatrix>(w.rows, w.cols);
  // Chunks of row groups: small enough to spread over the pool and to release the source as
  // the packing goes, large enough that the boundary pages kept are few.
  constexpr std::size_t kChunk = 64;
  const std::size_t rowBytes = w.cols / 2;
  const std::size_t scaleBytes = 2 * w.groupsPerRow();
  // Each chunk writes its own row groups, so chunks can run in parallel. A full chunk covers 64 *
  // 16 = 1024 rows.
  forRowBlocks(pool, packed->rowGroups(), kChunk, [&](std::size_t first, std::size_t last) {
    packRowGroups(w, *packed, first, last);
    if (dropSource) {
      const std::size_t r0 = first * PackedMatrix::kRows;
      // The last row group can reach past the matrix, so the end is clamped to keep the release
      // within the source rows. Releasing has to follow the packing of the same rows, which reads
      // those pages.
      const std::size_t r1 = std::min(w.rows, last * PackedMatrix::kRows);
      releaseWholePages(w.words + r0 * rowBytes, (r1 - r0) * rowBytes, PageRelease::drop);
      releaseWholePages(w.scales + r0 * scaleBytes, (r1 - r0) * scaleBytes, PageRelease::drop);
      releaseWholePages(w.biases + r0 * scaleBytes, (r1 - r0) * scaleBytes, PageRelease::drop);
    }
  });
  return packed;
}

void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out) {
  // The packed form goes first because the mapped pages may have been dropped, and reading them
  // would fault them in again.
  if (w.packed) {
    dequantizePackedRow(*w.packed, row, out);
    return;
  }
  const std::uint8_t* bytes = w.words + row * (w.cols / 2);
  const std::size_t groups = w.groupsPerRow();
  for (std::size_t g = 0; g < groups; ++g) {
    const float scale = bf16ToFloat(w.scales + 2 * (row * groups + g));
    const float bias = bf16ToFloat(w.biases + 2 * (row * groups + g));
    for (std::size_t j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j) {
      const std::uint8_t byte = bytes[j / 2];
      const int q = (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
      out[j] = scale * static_cast<float>(q) + bias;
    }
  }
}

const QuantizedKernels& bestQuantizedKernels() {
  // The list ends with the scalar set, so front() is valid on any processor. The static is
  // initialised once, even when several threads make the first call together.
  static const QuantizedKernels* best = availableQuantizedKernels().front();
  return *best;
}

std::vector<const QuantizedKernels*> availableQuantizedKernels() {
  std::vector<const QuantizedKernels*> sets;
  if (const auto* k = avx512QuantizedKernels()) sets.push_back(k);
  if (const auto* k = avx2QuantizedKernels()) sets.push_back(k);
  sets.push_back(&scalarQuantizedKernels());
  return sets;
}

}  // namespace murmly::lm

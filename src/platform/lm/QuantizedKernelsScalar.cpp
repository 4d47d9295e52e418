/*
 * Computes the quantised products and the 8-bit input conversion in portable C++, as the set that
 * needs no special instructions. The float path takes one row and one token at a time through
 * rowDot(), while the integer path works out a whole group of 16 rows in packedGroupToken() and
 * stores the rows asked for. Both write just the requested row range, so threads given separate
 * ranges can share one output array.
 */
#include "platform/lm/QuantizedKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace murmly::lm {
namespace {

// One row against one prepared token: per 64-input block, scale * (q . x) + bias * sum(x).
float rowDot(const QuantizedMatrix& w, std::size_t r, const PreparedInput& x, std::size_t token) {
  const float* sums = x.blockSums.data() + token * (x.cols / 64);
  const std::uint8_t* bytes = w.words + r * (w.cols / 2);
  const std::size_t groups = w.groupsPerRow();
  // groupSize must be a multiple of 64 and not zero, since the block number is divided by this
  // count to find the weight group.
  const std::size_t blocksPerGroup = w.groupSize / 64;
  float total = 0;
  for (std::size_t b = 0; b < w.cols / 64; ++b) {
    const std::size_t g = b / blocksPerGroup;
    const float scale = bf16ToFloat(w.scales + 2 * (r * groups + g));
    const float bias = bf16ToFloat(w.biases + 2 * (r * groups + g));
    const std::uint8_t* block = bytes + 32 * b;
    const float* xb = x.block(token, b);
    float dot = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Byte i holds inputs 2 i and 2 i + 1. For i = 2 and byte 0x53, code 3 multiplies input 4 at
      // xb[2] and code 5 multiplies input 5 at xb[34].
      dot += static_cast<float>(block[i] & 0x0F) * xb[i] + static_cast<float>(block[i] >> 4) * xb[32 + i];
    }
    // Summing (scale * q + bias) * x over the block lets the bias factor out, so it needs just the
    // precomputed sum of x.
    total += scale * dot + bias * sums[b];
  }
  return total;
}

void matVec(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t rowBegin, std::size_t rowEnd) {
  for (std::size_t r = rowBegin; r < rowEnd; ++r) y[r] = rowDot(w, r, x, 0);
}

void matMul(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
            std::size_t rowEnd) {
  for (std::size_t t = 0; t < x.tokens; ++t) {
    for (std::size_t r = rowBegin; r < rowEnd; ++r) y[t * ldy + r] = rowDot(w, r, x, t);
  }
}

// Rows [rowBegin, rowEnd) of one row group against one token, in the order the header fixes.
void packedGroupToken(const PackedMatrix& w, std::size_t g, const QuantizedInput& x, std::size_t t, float* y,
                      std::size_t rowBegin, std::size_t rowEnd) {
  constexpr std::size_t kRows = PackedMatrix::kRows;
  float acc[kRows] = {};
  const std::size_t blocks = w.blocks();
  const float* scales = x.scales.data() + t * blocks;
  const float* sums = x.sums.data() + t * blocks;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* block = w.block(g, b);
    const std::int8_t* in = x.block(t, b);
    // A block's sum is at most 64 * 15 * 127 = 121920 in size, which fits 32 bits and converts to
    // float exactly.
    std::int32_t dot[kRows] = {};
    for (std::size_t c = 0; c < 8; ++c) {
      for (std::size_t i = 0; i < kRows; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
          const std::uint8_t byte = block[64 * c + 4 * i + j];
          dot[i] += (byte & 0x0F) * in[8 * c + j] + (byte >> 4) * in[8 * c + 4 + j];
        }
      }
    }
    for (std::size_t i = 0; i < kRows; ++i) {
      const float scale = bf16ToFloat(block + PackedMatrix::kCodeBytes + 2 * i);
      const float bias = bf16ToFloat(block + PackedMatrix::kCodeBytes + 2 * kRows + 2 * i);
      // The nesting and the block order decide the rounding, so changing either would break bit
      // equality with the other sets.
      acc[i] = std::fma(scales[b], std::fma(scale, static_cast<float>(dot[i]), bias * sums[b]), acc[i]);
    }
  }
  // The range may start or end inside a group: rows 20 to 40 take 20 to 31 from group 1 and 32 to
  // 39 from group 2.
  for (std::size_t r = std::max(rowBegin, g * kRows); r < std::min(rowEnd, (g + 1) * kRows); ++r) {
    y[r] = acc[r - g * kRows];
  }
}

void packedMatVec(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t rowBegin,
                  std::size_t rowEnd) {
  for (std::size_t g = rowBegin / PackedMatrix::kRows; g * PackedMatrix::kRows < rowEnd; ++g) {
    packedGroupToken(w, g, x, 0, y, rowBegin, rowEnd);
  }
}

void packedMatMul(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t ldy, std::size_t rowBegin,
                  std::size_t rowEnd) {
  for (std::size_t g = rowBegin / PackedMatrix::kRows; g * PackedMatrix::kRows < rowEnd; ++g) {
    // Moving y by t * ldy lets the helper index by row alone.
    for (std::size_t t = 0; t < x.tokens; ++t) packedGroupToken(w, g, x, t, y + t * ldy, rowBegin, rowEnd);
  }
}

void quantizeRow(const float* x, std::size_t blocks, std::int8_t* out, std::size_t outStride, float* scales,
                 float* sums) {
  constexpr std::size_t kBlock = QuantizedInput::kBlock;
  for (std::size_t b = 0; b < blocks; ++b, out += outStride) {
    const float* in = x + b * kBlock;
    float largest = 0;
    for (std::size_t i = 0; i < kBlock; ++i) largest = std::max(largest, std::fabs(in[i]));
    // A block of zeros gets inverse 0, and so zero codes, scale and sum, without dividing by zero.
    // With a largest value of 2, the inverse is 63.5, so 0.5 becomes 31.75 and rounds to 32, which
    // reads back as about 0.504.
    const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // Adding and subtracting 1.5 * 2^23 rounds to the nearest integer, ties to even, as the
      // vector conversions do (|value| <= 127).
      const float rounded = (in[i] * inverse + 12582912.0f) - 12582912.0f;
      // The value is already whole, so the cast loses nothing. The rounding above needs strict
      // float evaluation: a compiler allowed to reassociate could cancel the two constants.
      const auto q = static_cast<std::int32_t>(rounded);
      out[i] = static_cast<std::int8_t>(q);
      sum += q;
    }
    scales[b] = largest / 127.0f;
    sums[b] = static_cast<float>(sum);
  }
}

// The entries are positional and must follow the member order of QuantizedKernels.
const QuantizedKernels kScalar{"scalar", matVec, matMul, packedMatVec, packedMatMul, quantizeRow};

}  // namespace

const QuantizedKernels& scalarQuantizedKernels() { return kScalar; }

}  // namespace murmly::lm

/*
 * Holds the plain C++ versions of the quantised product's steps and picks the kernel set to run.
 * Float rows become uint8 rows with a scale and zero point each; the product sums them against
 * strip-packed int8 weights in int32 and removes the zero point's share through precomputed column
 * sums. The set is chosen again on each activeKernels call, so it follows a change of instruction
 * set.
 */
#include "platform/speechengine/Int8Gemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace murmly::kernels::int8gemm {

// Widening the range to include 0 keeps −lo / scale within 0 to 255. A range of −1 to 4.1 gives
// scale 5.1 / 255 = 0.02 and zero 50, so −1 maps to 0 and 4.1 to 205 + 50 = 255.
RowQuantization rowQuantization(float lowest, float highest) {
  const float lo = std::min(lowest, 0.0f), hi = std::max(highest, 0.0f);
  const float scale = (hi - lo) / 255.0f;
  // A row of zeros (or one that is not finite) has no range to spread.
  if (!(scale > 0.0f) || !std::isfinite(scale)) return {1.0f, 0};
  const float zero = std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f);
  return {scale, static_cast<std::int32_t>(zero)};
}

void unpackNibblesPortable(const std::uint8_t* packed, std::size_t quads, std::int8_t* out) {
  for (std::size_t q = 0; q < quads; ++q) {
    const std::uint8_t* src = packed + q * (kQuadBytes / 2);
    std::int8_t* dst = out + q * kQuadBytes;
    for (std::size_t b = 0; b < kQuadBytes / 2; ++b) {
      const int lo = src[b] & 0x0F, hi = src[b] >> 4;
      // Flipping bit 3 and subtracting 8 sign-extends the nibble: 15 becomes 7 − 8 = −1, and 7
      // becomes 15 − 8 = 7.
      dst[b] = static_cast<std::int8_t>((lo ^ 8) - 8);
      dst[b + kQuadBytes / 2] = static_cast<std::int8_t>((hi ^ 8) - 8);
    }
  }
}

namespace {

void quantizePortable(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, std::uint8_t* q,
                      float* scale, std::int32_t* zero) {
  const std::size_t stride = activationStride(depth);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x + r * ldx;
    float lowest = 0.0f, highest = 0.0f;
    for (std::size_t k = 0; k < depth; ++k) {
      // A NaN compares false, so the running bounds ignore it and it cannot spoil the row's scale.
      lowest = std::min(lowest, row[k]);
      highest = std::max(highest, row[k]);
    }
    const RowQuantization rq = rowQuantization(lowest, highest);
    std::uint8_t* out = q + r * stride;
    for (std::size_t k = 0; k < depth; ++k) {
      // fmax/fmin also send NaN to 0, as the vector paths' conversion does.
      const float value = std::nearbyint(row[k] / rq.scale) + static_cast<float>(rq.zero);
      out[k] = static_cast<std::uint8_t>(std::fmin(std::fmax(value, 0.0f), 255.0f));
    }
    // The product reads whole quads: a depth of 5 takes two, or 8 bytes, so the bytes after the
    // fifth must hold a defined value.
    std::memset(out + depth, 0, stride - depth);
    scale[r] = rq.scale;
    zero[r] = rq.zero;
  }
}

// One output at a time, with the float steps of the vector paths (fused where they fuse).
void productPortable(const Product& p) {
  const std::size_t stripBytes = p.quads * kQuadBytes;
  // Zero groupQuads selects per-row scales and must not be divided by. Otherwise it has to divide
  // quads evenly, as a partial last group would not be summed.
  const std::size_t groups = p.groupQuads == 0 ? 0 : p.quads / p.groupQuads;
  for (std::size_t r = 0; r < p.rows; ++r) {
    const std::uint8_t* a = p.a + r * p.lda;
    for (std::size_t col = 0; col < p.cols; ++col) {
      const std::size_t strip = col / kStripColumns, lane = col % kStripColumns;
      // Column 18 is lane 2 of strip 1, so its weights start 8 bytes into that strip and recur
      // every kQuadBytes.
      const std::int8_t* w = p.weights + strip * stripBytes + 4 * lane;
      auto quadSum = [&](std::size_t quad) {
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          sum += static_cast<std::int32_t>(a[4 * quad + i]) * static_cast<std::int32_t>(w[quad * kQuadBytes + i]);
        }
        return sum;
      };
      float value = 0.0f;
      if (p.groupQuads == 0) {
        std::int32_t sum = 0;
        for (std::size_t quad = 0; quad < p.quads; ++quad) sum += quadSum(quad);
        const std::int32_t centred = sum - p.rowZero[r] * p.colSum[col];
        value = static_cast<float>(centred) * p.colScale[col] * p.rowScale[r];
      } else {
        float total = 0.0f;
        for (std::size_t g = 0; g < groups; ++g) {
          std::int32_t sum = 0;
          for (std::size_t quad = g * p.groupQuads; quad < (g + 1) * p.groupQuads; ++quad) sum += quadSum(quad);
          const float s = p.groupScale[(strip * groups + g) * kStripColumns + lane];
          total = std::fma(static_cast<float>(sum), s, total);
        }
        value = std::fma(-static_cast<float>(p.rowZero[r]), p.scaledColSum[col], total) * p.rowScale[r];
      }
      float& out = p.c[r * p.ldc + col];
      // Beta 0 is tested, not multiplied through, because 0 times a leftover NaN or infinity in
      // the output would give NaN.
      out = p.beta == 0.0f ? value : std::fma(p.beta, out, value);
    }
  }
}

const KernelSet kPortable{"portable", quantizePortable, productPortable, unpackNibblesPortable};

}  // namespace

const KernelSet& portableKernels() { return kPortable; }

const KernelSet& activeKernels() {
  switch (currentIsa()) {
    case Isa::Avx512:
      // A null set falls through to the next narrower one, ending at kPortable, which needs no
      // processor support.
      if (const KernelSet* set = avx512VnniKernels()) return *set;
      [[fallthrough]];
    case Isa::Avx2:
      if (const KernelSet* set = avx2Kernels()) return *set;
      [[fallthrough]];
    case Isa::Portable:
      break;
  }
  return kPortable;
}

}  // namespace murmly::kernels::int8gemm

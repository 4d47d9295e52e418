#include "platform/lm/QuantizedKernels.h"

namespace murmly::lm {
namespace {

// One row against one prepared token: per 64-input block, scale * (q . x) + bias * sum(x).
float rowDot(const QuantizedMatrix& w, std::size_t r, const PreparedInput& x, std::size_t token) {
  const float* sums = x.blockSums.data() + token * (x.cols / 64);
  const std::uint8_t* bytes = w.words + r * (w.cols / 2);
  const std::size_t groups = w.groupsPerRow();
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
      dot += static_cast<float>(block[i] & 0x0F) * xb[i] + static_cast<float>(block[i] >> 4) * xb[32 + i];
    }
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

const QuantizedKernels kScalar{"scalar", matVec, matMul};

}  // namespace

const QuantizedKernels& scalarQuantizedKernels() { return kScalar; }

}  // namespace murmly::lm

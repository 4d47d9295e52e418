#include "platform/lm/QuantizedKernels.h"

#include <vector>

namespace murmly::lm {

void PreparedInput::assign(const float* x, std::size_t tokenCount, std::size_t width) {
  tokens = tokenCount;
  cols = width;
  const std::size_t blocks = width / 64;
  values.resize(tokenCount * width);
  blockSums.resize(tokenCount * blocks);
  for (std::size_t t = 0; t < tokenCount; ++t) {
    const float* in = x + t * width;
    for (std::size_t b = 0; b < blocks; ++b) {
      float* out = const_cast<float*>(block(t, b));
      float sum = 0;
      for (std::size_t i = 0; i < 32; ++i) {
        out[i] = in[64 * b + 2 * i];
        out[32 + i] = in[64 * b + 2 * i + 1];
        sum += in[64 * b + 2 * i] + in[64 * b + 2 * i + 1];
      }
      blockSums[t * blocks + b] = sum;
    }
  }
}

void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out) {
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

#pragma once

#include <cstddef>

#include "platform/lm/QuantizedMatrix.h"

namespace murmly::lm {

// The 4-bit product kernels of one instruction set. Each computes output rows
// [rowBegin, rowEnd) so that callers can split a matrix among threads.
struct QuantizedKernels {
  const char* name;  // "avx512", "avx2" or "scalar"
  // y[r] = W[r, :] . x for one token (decode).
  void (*matVec)(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t rowBegin,
                 std::size_t rowEnd);
  // y[t * ldy + r] = W[r, :] . x[t] for every token of x (prefill).
  void (*matMul)(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy,
                 std::size_t rowBegin, std::size_t rowEnd);
};

// The fastest kernels this processor runs (AVX-512, AVX2 with FMA, or portable C++), chosen once.
const QuantizedKernels& bestQuantizedKernels();
// Every set this processor runs, fastest first (tests compare them).
std::vector<const QuantizedKernels*> availableQuantizedKernels();

const QuantizedKernels& scalarQuantizedKernels();
// Null when the build or the processor lacks the instruction set.
const QuantizedKernels* avx2QuantizedKernels();
const QuantizedKernels* avx512QuantizedKernels();

// Row r of W in natural order (the embedding lookup).
void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out);

}  // namespace murmly::lm

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/lm/QuantizedMatrix.h"

namespace murmly {
class ThreadPool;
}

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

  // The integer products: 4-bit codes times 8-bit inputs summed exactly in 32-bit integers per
  // block of 64, then per row, for each block b in order,
  //   y = fma(inputScale[b], fma(weightScale[b], float(dot[b]), weightBias[b] * float(sum[b])), y)
  // in single precision with fused multiply-adds, so every instruction set gives the same bits.
  // Same rows and outputs as matVec and matMul.
  void (*packedMatVec)(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t rowBegin,
                       std::size_t rowEnd);
  void (*packedMatMul)(const PackedMatrix& w, const QuantizedInput& x, float* y, std::size_t ldy,
                       std::size_t rowBegin, std::size_t rowEnd);
  // One token's inputs x (blocks * 64 values) to 8-bit blocks as QuantizedInput describes:
  // block b's codes at out + b * outStride, its scale and code sum at scales[b] and sums[b].
  // Every set gives the same bits.
  void (*quantizeRow)(const float* x, std::size_t blocks, std::int8_t* out, std::size_t outStride, float* scales,
                      float* sums);
};

// The fastest kernels this processor runs (AVX-512, AVX2 with FMA, or portable C++), chosen once.
const QuantizedKernels& bestQuantizedKernels();
// Every set this processor runs, fastest first (tests compare them).
std::vector<const QuantizedKernels*> availableQuantizedKernels();

const QuantizedKernels& scalarQuantizedKernels();
// Null when the build or the processor lacks the instruction set.
const QuantizedKernels* avx2QuantizedKernels();
const QuantizedKernels* avx512QuantizedKernels();

// Row r of W in natural order (the embedding lookup); read from the packed form when there is one.
void dequantizeRow(const QuantizedMatrix& w, std::size_t row, float* out);

// W repacked for the integer kernels (across the pool when given). With dropSource, the mapped
// pages of W that were read are released from memory as soon as they are packed, so that the
// process never holds both copies of a large matrix.
std::shared_ptr<const PackedMatrix> packMatrix(const QuantizedMatrix& w, ThreadPool* pool = nullptr,
                                               bool dropSource = false);

}  // namespace murmly::lm

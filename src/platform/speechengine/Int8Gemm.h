#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/speechengine/Kernels.h"

// The integer matrix product behind the quantised linear layers: uint8 activations (quantised per
// row at run time) times int8 weights (repacked once at load), accumulated in int32.
//
// Activations: each row x[0..K) is mapped to q = clamp(rint(x / scale) + zero, 0, 255) with
// lo = min(0, min x), hi = max(0, max x), scale = (hi − lo) / 255 and zero = clamp(rint(−lo / scale),
// 0, 255), all in float32 with rint rounding half to even (a row of zeros: scale 1, zero 0). This is
// the asymmetric uint8 scheme of ONNX Runtime's DynamicQuantizeLinear, applied per row rather than
// per tensor: 0 is exact, and a row of SiLU outputs (mostly positive) keeps nearly all 256 levels.
// So x ≈ (q − zero)·scale and x·w ≈ scale·(Σ q·w − zero·Σ w).
//
// Weights: strips of kStripColumns output columns; a strip holds the depth in quads of four inputs,
// 64 bytes per quad, byte 4j + i the weight of column j for input 4·quad + i. That is the operand
// vpdpbusd multiplies with a broadcast of four activations, and the AVX2 path reads each half.
// Depth is padded with zero weights to a multiple of four, columns with zero weights to whole strips.
namespace murmly::kernels::int8gemm {

constexpr std::size_t kStripColumns = 16;
constexpr std::size_t kQuadBytes = 64;  // one quad of one strip

// Bytes per quantised activation row for a depth: padded to whole cache lines (the padding is 0).
constexpr std::size_t activationStride(std::size_t depth) { return (depth + 63) / 64 * 64; }
constexpr std::size_t quadsFor(std::size_t depth) { return (depth + 3) / 4; }

// One call of the product: rows × (16·strips) outputs of one block of strips.
struct Product {
  const std::uint8_t* a = nullptr;  // quantised activation rows, stride lda bytes
  std::size_t lda = 0;
  const float* rowScale = nullptr;  // per row: alpha · activation scale
  const std::int32_t* rowZero = nullptr;
  std::size_t rows = 0;

  const std::int8_t* weights = nullptr;  // the block's first strip; strips follow each other
  std::size_t strips = 0;
  std::size_t quads = 0;  // per strip
  std::size_t cols = 0;   // valid output columns of the block (≤ 16·strips); the rest are not written

  // Per column of the block (16·strips values each).
  // Per-row weight scales (groupQuads 0): y = rowScale·colScale·(Σ q·w − zero·colSum), in int32
  // until the last step.
  const float* colScale = nullptr;
  const std::int32_t* colSum = nullptr;
  // Group-wise weight scales (groupQuads > 0, the int4 weights): y = rowScale·(Σ_g s_g·Σ_{k∈g} q·w −
  // zero·scaledColSum), groupScale [strip][group][16] and scaledColSum = Σ_g s_g·Σ_{k∈g} w.
  std::size_t groupQuads = 0;
  const float* groupScale = nullptr;
  const float* scaledColSum = nullptr;

  float beta = 0.0f;  // y = result + beta·y (beta 0: y need not be initialised)
  float* c = nullptr;
  std::size_t ldc = 0;

  // Memory the caller reads next (the next call's weights), which a kernel may fetch into L2 while
  // it multiplies; a hint only.
  const void* ahead = nullptr;
  std::size_t aheadBytes = 0;
};

struct KernelSet {
  const char* name;
  // Quantises `rows` rows of `depth` floats into rows of activationStride(depth) bytes.
  void (*quantize)(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, std::uint8_t* q,
                   float* scale, std::int32_t* zero);
  void (*product)(const Product& p);
  // Int4 weights in the product's layout with two values per byte (32 bytes per quad: byte b holds
  // value b in its low nibble, value b + 32 in its high one, two's complement) to int8 quads.
  void (*unpackNibbles)(const std::uint8_t* packed, std::size_t quads, std::int8_t* out);
};

// Each set gives bit-identical results: the integer sums are exact, and the float steps are the
// same operations in the same order.
const KernelSet& portableKernels();
const KernelSet* avx2Kernels();        // null where not built or not supported
const KernelSet* avx512VnniKernels();  // null where not built or not supported

// The set for the kernels' active instruction set (selectIsa): AVX-512 means AVX-512 VNNI when the
// processor has it, else the AVX2 path.
const KernelSet& activeKernels();

// The quantisation of one row, shared by every set: the scale and zero point from the row's range.
struct RowQuantization {
  float scale;
  std::int32_t zero;
};
RowQuantization rowQuantization(float lowest, float highest);

// The portable unpacking of int4 quads (KernelSet::unpackNibbles), which every set's gives.
void unpackNibblesPortable(const std::uint8_t* packed, std::size_t quads, std::int8_t* out);

}  // namespace murmly::kernels::int8gemm

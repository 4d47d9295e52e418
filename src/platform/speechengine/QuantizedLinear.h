#pragma once

#include <cstddef>
#include <cstdint>

namespace murmly {

class ThreadPool;

// How a linear layer's weight is stored.
enum class WeightFormat {
  Float32,  // out × in floats
  Int8,     // out × in int8 values, one float scale per output row: W[o, i] = q[o, i]·scale[o]
  Int4,     // out × in/2 bytes, two's complement nibbles (element 2j low, 2j+1 high), one float
            // scale per groupSize values of a row: W[o, i] = q[o, i]·scale[o·in/groupSize + i/groupSize]
};

// What apply() does to its result while the panel is still in cache.
enum class Epilogue { None, Silu };

// A borrowed view of a linear layer's weight in its stored form (for the model files, the
// memory-mapped bytes). Not owned: the bytes must outlive every QuantizedLinear made from it.
struct LinearWeightView {
  WeightFormat format = WeightFormat::Float32;
  std::size_t out = 0;
  std::size_t in = 0;
  const void* data = nullptr;
  const float* scales = nullptr;  // Int8 and Int4 only
  std::size_t groupSize = 0;      // Int4 only
};

// y = x·Wᵀ for a weight in any WeightFormat, with the weight read where it lies.
//
// The weight is expanded 32 output rows at a time into a per-thread float panel in the layout of
// the AVX-512 panel kernel (which then keeps a tile of outputs in registers over the whole input
// depth), or, on processors without AVX-512 and for matrix-vector products, into panels of 64
// rows for SGEMM (float weights are then read in place). Expansion
// costs one pass over the weight per call while the product costs 2·rows flops per weight, so for
// the encoder's tens to hundreds of rows the product dominates. The result is the float product
// with the dequantised weight: activations are not quantised, so no error is added.
class QuantizedLinear {
 public:
  QuantizedLinear() = default;
  // Throws std::invalid_argument when the view is inconsistent (null data, a missing scale, an Int4
  // group size that is zero, odd or does not divide `in`).
  explicit QuantizedLinear(const LinearWeightView& view);

  std::size_t inFeatures() const { return view_.in; }
  std::size_t outFeatures() const { return view_.out; }
  WeightFormat format() const { return view_.format; }

  // y[rows × out] (leading dimension ldy) = alpha·x[rows × in]·Wᵀ + beta·y, x with leading
  // dimension ldx, then the epilogue on the result. Splits the output columns across the pool
  // (null: the calling thread only); the result does not depend on the pool's size. With beta 0,
  // y need not be initialised.
  void apply(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy, float alpha, float beta,
             ThreadPool* pool, Epilogue epilogue = Epilogue::None) const;

  // Writes rows [first, first + count) of the dequantised weight, count × in floats, to out.
  void dequantizeRows(std::size_t first, std::size_t count, float* out) const;

 private:
  void packPanel(std::size_t first, float* panel) const;

  LinearWeightView view_;
};

}  // namespace murmly

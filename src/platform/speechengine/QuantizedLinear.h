#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// Rows of activations already quantised for the integer product (Int8Gemm.h: rows of
// QuantizedLinear::quantizedStride(in) bytes, one scale and zero point each), so that several
// products of one input quantise it once, and a pass that holds each row anyway (a norm) can
// quantise it there instead of a pass of its own.
struct QuantizedRows {
  const std::uint8_t* bytes = nullptr;
  std::size_t stride = 0;
  const float* scale = nullptr;
  const std::int32_t* zero = nullptr;
};

// y = x·Wᵀ for a weight in any WeightFormat.
//
// Int8 and Int4 weights are repacked once, at construction, into the layout of the integer
// product (Int8Gemm.h; Int4 keeps its nibbles there and unpacks one block of columns per task),
// and apply() quantises each row of x to uint8 at run time (per-row scale and zero point), then
// multiplies bytes by bytes with int32 sums: x·w ≈ scale_x·scale_w·(Σ q_x·q_w − zero·Σ q_w). The
// result is the quantised product, which the reference model computes exactly the same way; it
// differs from the float product by the activations' rounding (about 0.2 % of a row's range per
// value). On AVX-512 VNNI processors that product is vpdpbusd; AVX2 and portable paths give the
// same bits.
//
// Float32 weights (and quantised ones the integer product cannot take: an input wider than 65536
// or an Int4 group size not a multiple of 4) are expanded 32 output rows at a time into a
// per-thread float panel for the AVX-512 panel kernel, or into panels of 64 rows for SGEMM
// elsewhere and for matrix-vector products (float weights are then read in place); no activation
// is quantised there.
class QuantizedLinear {
 public:
  QuantizedLinear() = default;
  // Throws std::invalid_argument when the view is inconsistent (null data, a missing scale, an Int4
  // group size that is zero, odd or does not divide `in`).
  explicit QuantizedLinear(const LinearWeightView& view);

  std::size_t inFeatures() const { return view_.in; }
  std::size_t outFeatures() const { return view_.out; }
  WeightFormat format() const { return view_.format; }
  // Whether apply() runs the integer product (quantising x per row) rather than a float one.
  bool integerProduct() const { return packed_ != nullptr; }

  // y[rows × out] (leading dimension ldy) = alpha·x[rows × in]·Wᵀ + beta·y, x with leading
  // dimension ldx, then the epilogue on the result. Splits the output columns (and rows) across
  // the pool (null: the calling thread only); the result does not depend on the pool's size. With beta 0,
  // y need not be initialised.
  void apply(const float* x, std::size_t rows, std::size_t ldx, float* y, std::size_t ldy, float alpha, float beta,
             ThreadPool* pool, Epilogue epilogue = Epilogue::None) const;

  // Bytes per quantised row of `in` values, and the quantisation apply() gives each row: `rows`
  // rows of x (leading dimension ldx) on the calling thread, each row alone.
  static std::size_t quantizedStride(std::size_t in);
  static void quantizeRows(const float* x, std::size_t ldx, std::size_t rows, std::size_t in, std::uint8_t* bytes,
                           float* scale, std::int32_t* zero);

  // One product of applyBatch(): y = alpha·x·Wᵀ + beta·y, then the epilogue. The input is
  // `quantized` for a linear with integerProduct(), else the floats x (leading dimension ldx).
  struct Call {
    const QuantizedLinear* linear = nullptr;
    const float* x = nullptr;
    std::size_t ldx = 0;
    const QuantizedRows* quantized = nullptr;
    float* y = nullptr;
    std::size_t ldy = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
    Epilogue epilogue = Epilogue::None;
  };
  // Every call over the same `rows` rows, in one join of the pool: each gives the bits apply()
  // gives on the same input.
  static void applyBatch(std::span<const Call> calls, std::size_t rows, ThreadPool* pool);

  // Writes rows [first, first + count) of the dequantised weight, count × in floats, to out.
  void dequantizeRows(std::size_t first, std::size_t count, float* out) const;

 private:
  struct Packed;  // the weight in the integer product's layout

  // How a product splits into tasks; tasks of several products run in one join.
  // Float paths: each task one range of output columns × one range of rows.
  // Integer product: units of one group of strips × one block of rows, handed out in chunks of
  // consecutive units from `next` by `tasks` loops (one per thread), each chunk a share of what
  // is left, so that the last chunks are small and every thread finishes at about the same time.
  struct Split {
    std::size_t width = 0;  // float paths: output columns per task
    std::size_t rowParts = 1, rowsPerPart = 0;
    std::size_t tasks = 0;
    bool panelKernel = false;
    std::size_t units = 0, rowBlocks = 0, rowsPerBlock = 0, threads = 1;  // integer product
    std::atomic<std::size_t>* next = nullptr;                            // integer product
  };
  struct LazyRows;    // rows quantised by the tasks that need them (apply() on floats)
  struct UnitChunks;  // a thread's chunks of an integer product's units

  void packPanel(std::size_t first, float* panel) const;
  Split split(std::size_t rows, ThreadPool* pool) const;
  void runTask(const Call& call, std::size_t rows, const Split& split, std::size_t task,
               const LazyRows* lazy) const;
  void integerTask(const Call& call, std::size_t rows, const Split& split, const LazyRows* lazy) const;
  void integerUnits(const Call& call, std::size_t rows, const Split& split, UnitChunks& chunks,
                    const LazyRows* lazy) const;
  void floatTask(const Call& call, std::size_t rows, const Split& split, std::size_t task) const;

  LinearWeightView view_;
  std::shared_ptr<const Packed> packed_;  // shared by copies; null for the float paths
};

}  // namespace murmly

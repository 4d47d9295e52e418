#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murmly {

// A float matrix W[rows × cols] held as int8 with one scale per row, W[r, c] ≈ q[r, c]·scale[r],
// for the decoder's matrix–vector products: a quarter of the bytes, so the prediction network and
// the joint (49 MB in float32, read once per decoding step) stay in the last-level cache.
//
// The rule, which the NumPy reference repeats exactly: in float32, scale = max|W[r, :]| / 127 and
// q = round-half-to-even(W[r, c] / scale), clamped to ±127; a row of zeros has scale 0 and q 0.
// Products use the float activations as they are, so the only error is the weights' rounding.
class Int8RowMatrix {
 public:
  // How the values are laid out in memory. ByRow suits y = W·x (one dot product per row);
  // ByColumn stores Wᵀ (column c's values contiguous, padded to a multiple of 16) for
  // y = Σ_c x[c]·W[:, c] over the few non-zero x[c] of a sparse x.
  enum class Layout { ByRow, ByColumn };

  Int8RowMatrix() = default;
  Int8RowMatrix(const float* w, std::size_t rows, std::size_t cols, Layout layout);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  float scale(std::size_t row) const { return scales_[row]; }
  // The dequantised weight q[r, c]·scale[r].
  float at(std::size_t row, std::size_t col) const;

  // ByRow: y[r] = scale[r]·Σ_c q[r, c]·x[c] (+ y[r] when accumulate) for r in [first, last).
  void multiplyRows(const float* x, std::size_t first, std::size_t last, float* y, bool accumulate) const;

  // ByColumn: y[r] = bias[r] + scale[r]·Σ_k values[k]·q[r, columns[k]] for r in [first, last),
  // over `count` (column, value) pairs. first must be a multiple of 16. Each y[r] is summed in
  // the order of the pairs, so a split of the rows does not change the result.
  void multiplyColumns(const std::uint32_t* columns, const float* values, std::size_t count, const float* bias,
                       std::size_t first, std::size_t last, float* y) const;

 private:
  std::size_t rows_ = 0, cols_ = 0;
  std::size_t stride_ = 0;  // distance between rows (ByRow) or columns (ByColumn) in values_
  Layout layout_ = Layout::ByRow;
  std::vector<std::int8_t> values_;
  std::vector<float> scales_;
};

}  // namespace murmly

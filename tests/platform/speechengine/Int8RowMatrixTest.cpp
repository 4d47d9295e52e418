#include "platform/speechengine/Int8RowMatrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace murmly {
namespace {

// The cases of the NumPy reference's DecoderQuantisationTest: both sides must hold the same
// weights exactly, or their decoded tokens could differ.
TEST(Int8RowMatrixTest, RoundsHalfToEvenUnderAFloat32Scale) {
  const std::vector<float> w{127.0f, 0.5f, -1.5f, 2.5f, -127.0f,  //
                             0.0f,   0.0f, 0.0f,  0.0f, 0.0f,     //
                             -0.3f,  0.1f, 0.2f,  0.0f, 0.15f};
  for (const auto layout : {Int8RowMatrix::Layout::ByRow, Int8RowMatrix::Layout::ByColumn}) {
    const Int8RowMatrix m(w.data(), 3, 5, layout);
    const std::vector<float> first{127.0f, 0.0f, -2.0f, 2.0f, -127.0f};
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_EQ(m.at(0, c), first[c]) << c;
      EXPECT_EQ(m.at(1, c), 0.0f) << c;
    }
    const float scale = 0.3f / 127.0f;
    EXPECT_EQ(m.scale(2), scale);
    const int steps[] = {-127, 42, 85, 0, 64};
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(m.at(2, c), static_cast<float>(steps[c]) * scale) << c;
  }
}

// Both products against the dequantised weights, on shapes with ragged ends (rows not a multiple
// of 4 or 16, columns not a multiple of 16) and row ranges that start inside the matrix.
TEST(Int8RowMatrixTest, ProductsMatchTheDequantisedWeights) {
  std::mt19937 generator(7);
  std::normal_distribution<float> normal;
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{37, 29}, {150, 64}, {5, 3}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    std::vector<float> w(rows * cols), x(cols);
    for (float& v : w) v = normal(generator);
    for (float& v : x) v = normal(generator);
    const Int8RowMatrix byRow(w.data(), rows, cols, Int8RowMatrix::Layout::ByRow);
    const Int8RowMatrix byColumn(w.data(), rows, cols, Int8RowMatrix::Layout::ByColumn);
    std::vector<std::uint32_t> columns;
    std::vector<float> values, bias(rows);
    for (std::size_t c = 0; c < cols; c += 2) {  // every other column live, as after a ReLU
      columns.push_back(static_cast<std::uint32_t>(c));
      values.push_back(x[c]);
    }
    for (float& b : bias) b = normal(generator);
    std::vector<float> dense(rows, 1.0f), sparse(rows, 0.0f);
    const std::size_t split = rows > 16 ? 16 : 0;
    byRow.multiplyRows(x.data(), 0, split, dense.data(), true);
    byRow.multiplyRows(x.data(), split, rows, dense.data(), true);
    byColumn.multiplyColumns(columns.data(), values.data(), columns.size(), bias.data(), 0, split, sparse.data());
    byColumn.multiplyColumns(columns.data(), values.data(), columns.size(), bias.data(), split, rows, sparse.data());
    for (std::size_t r = 0; r < rows; ++r) {
      double expectDense = 1.0, expectSparse = bias[r];
      for (std::size_t c = 0; c < cols; ++c) {
        expectDense += static_cast<double>(byRow.at(r, c)) * x[c];
        if (c % 2 == 0) expectSparse += static_cast<double>(byColumn.at(r, c)) * x[c];
      }
      EXPECT_NEAR(dense[r], expectDense, 1e-4) << r;
      EXPECT_NEAR(sparse[r], expectSparse, 1e-4) << r;
    }
  }
}

}  // namespace
}  // namespace murmly

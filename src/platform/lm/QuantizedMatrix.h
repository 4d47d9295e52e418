#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace murmly::lm {

struct PackedMatrix;

// A [rows, cols] weight in MLX's affine 4-bit form, read in place from the mapped file.
//
// Element j of row r is nibble j % 8 (lowest first) of little-endian word j / 8 of the row;
// its value is scale * q + bias with the BF16 scale and bias of its group of `groupSize`
// inputs. Pointers may be unaligned (safetensors data need not be); kernels load them as bytes.
struct QuantizedMatrix {
  const std::uint8_t* words = nullptr;   // rows * cols / 2 bytes
  const std::uint8_t* scales = nullptr;  // rows * cols / groupSize BF16 values
  const std::uint8_t* biases = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t groupSize = 64;
  // The same weight repacked for the integer kernels (null until TextModel packs it). Once it is
  // there the mapped pages above may have been dropped from memory: reading them faults them in
  // again from the file, so the float kernels still work, only slower.
  std::shared_ptr<const PackedMatrix> packed;

  std::size_t groupsPerRow() const { return cols / groupSize; }
  // Bytes read by one pass over the matrix.
  std::size_t byteSize() const { return rows * cols / 2 + 2 * 2 * rows * groupsPerRow(); }
};

inline float bf16ToFloat(const std::uint8_t* at) {
  const std::uint32_t bits = static_cast<std::uint32_t>(at[0] | (at[1] << 8)) << 16;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A weight repacked once at load for the integer kernels. Rows go in groups of kRows; each
// group holds, for every block of 64 inputs in order, kBlockBytes bytes: 512 bytes of 4-bit
// codes, then the group's 16 BF16 scales and its 16 BF16 biases for that block (a weight group
// wider than 64 repeats its scale and bias in each of its blocks).
//
// The codes are in 8 chunks of 64 bytes; byte 4 * i + j of chunk c holds row i's input
// 8 c + j in its low nibble and input 8 c + 4 + j in its high nibble. A chunk's low nibbles are
// therefore four consecutive inputs of each of the 16 rows, side by side: one operand of a
// 16-lane unsigned-by-signed 8-bit dot product against four inputs broadcast to every lane
// (the high nibbles the next four). Rows past `rows` in the last group are zero. The codes stay
// packed, so the repacked weight is as large as the file's.
struct PackedMatrix {
  static constexpr std::size_t kRows = 16;
  static constexpr std::size_t kBlock = 64;
  static constexpr std::size_t kCodeBytes = kRows * kBlock / 2;
  static constexpr std::size_t kBlockBytes = kCodeBytes + 2 * 2 * kRows;

  std::size_t rows = 0;
  std::size_t cols = 0;

  std::size_t rowGroups() const { return (rows + kRows - 1) / kRows; }
  std::size_t blocks() const { return cols / kBlock; }
  std::size_t byteSize() const { return rowGroups() * blocks() * kBlockBytes; }
  // Block b of row group g (64-byte aligned).
  const std::uint8_t* block(std::size_t g, std::size_t b) const { return data() + (g * blocks() + b) * kBlockBytes; }
  const std::uint8_t* data() const { return storage_.get(); }
  std::uint8_t* data() { return storage_.get(); }

  // Room for a rows x cols weight (not yet filled).
  PackedMatrix(std::size_t rowCount, std::size_t colCount);

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> storage_;
};

// Inputs of an integer product: each token's inputs in blocks of 64, each block quantised to
// 8 bits on its own, q = round-to-nearest-even(x * 127 / max|x|), x ≈ scale * q. The block's
// sum of q (an integer, exact as a float) multiplies the weights' biases, so the bias term is
// exactly the product of the dequantised weights and the dequantised inputs like the rest.
//
// As in PreparedInput, tokens are grouped in tiles of kTile and within a tile the tokens'
// copies of one block lie next to each other.
struct QuantizedInput {
  static constexpr std::size_t kTile = 16;
  static constexpr std::size_t kBlock = 64;
  std::size_t tokens = 0;
  std::size_t cols = 0;
  std::vector<std::int8_t> values;  // [tile][block][token of the tile][64]
  std::vector<float> scales;        // [tokens][cols / 64]
  std::vector<float> sums;          // [tokens][cols / 64]

  // x is [tokens][cols] row-major; cols is a multiple of 64.
  void assign(const float* x, std::size_t tokenCount, std::size_t width);
  // assign() in parts: resize() for the shape, then assignBlocks() for blocks [first, last) of
  // every token of x (parts on different threads write apart).
  void resize(std::size_t tokenCount, std::size_t width);
  void assignBlocks(const float* x, std::size_t first, std::size_t last);

  std::size_t blocks() const { return cols / kBlock; }
  const std::int8_t* block(std::size_t token, std::size_t b) const {
    const std::size_t tile = token / kTile;
    const std::size_t inTile = std::min(kTile, tokens - tile * kTile);
    return values.data() + tile * kTile * cols + (b * inTile + token % kTile) * kBlock;
  }
  // Bytes from one block of a token to the next block of the same token.
  std::size_t blockStride(std::size_t token) const {
    return std::min(kTile, tokens - token / kTile * kTile) * kBlock;
  }
};

// Inputs of a quantised product, laid out for the kernels: each block of 64 inputs stored as
// its 32 even-indexed values, then its 32 odd-indexed ones (the order in which a block's 32
// packed bytes hold them as low and high nibbles), plus the sum of each block's values.
//
// Tokens are grouped in tiles of kTile, and within a tile the tokens' copies of one block lie
// next to each other: a kernel that walks a tile block by block reads one contiguous run
// instead of kTile streams a row apart (which collide in the same cache sets).
struct PreparedInput {
  static constexpr std::size_t kTile = 16;
  std::size_t tokens = 0;
  std::size_t cols = 0;
  std::vector<float> values;     // [tile][block][token of the tile][64]
  std::vector<float> blockSums;  // [tokens][cols / 64]
  // When set, assign() makes the integer kernels' form (`quantized`) instead of the float one.
  bool integer = false;
  QuantizedInput quantized;

  PreparedInput() = default;
  explicit PreparedInput(bool integerForm) : integer(integerForm) {}

  // x is [tokens][cols] row-major; cols is a multiple of 64.
  void assign(const float* x, std::size_t tokenCount, std::size_t width);
  // assign() in parts, as QuantizedInput's: the same values whatever the parts.
  void resize(std::size_t tokenCount, std::size_t width);
  void assignBlocks(const float* x, std::size_t first, std::size_t last);

  // The 64 prepared values of block b of a token.
  const float* block(std::size_t token, std::size_t b) const {
    const std::size_t tile = token / kTile;
    const std::size_t inTile = std::min(kTile, tokens - tile * kTile);
    return values.data() + tile * kTile * cols + (b * inTile + token % kTile) * 64;
  }
};

}  // namespace murmly::lm

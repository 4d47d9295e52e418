#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace murmly::lm {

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

  // x is [tokens][cols] row-major; cols is a multiple of 64.
  void assign(const float* x, std::size_t tokenCount, std::size_t width);

  // The 64 prepared values of block b of a token.
  const float* block(std::size_t token, std::size_t b) const {
    const std::size_t tile = token / kTile;
    const std::size_t inTile = std::min(kTile, tokens - tile * kTile);
    return values.data() + tile * kTile * cols + (b * inTile + token % kTile) * 64;
  }
};

}  // namespace murmly::lm

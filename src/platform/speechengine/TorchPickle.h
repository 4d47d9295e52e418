#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace murmly {

// One tensor of a PyTorch state dict, as its pickle describes it: which storage of the
// checkpoint holds its elements and how they are laid out in it.
struct PickledTensor {
  enum class Type { float32, int64 };
  std::string name;        // the state-dict key
  Type type = Type::float32;
  std::string storageKey;  // the storage's file is <archive>/data/<storageKey>
  std::uint64_t storageElements = 0;
  std::uint64_t offset = 0;  // in elements
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> stride;

  std::uint64_t elementCount() const;
  std::size_t elementSize() const { return type == Type::float32 ? 4 : 8; }
  // True when the elements lie row-major without gaps, from `offset` on.
  bool isContiguous() const;
};

// Reads the data.pkl of a PyTorch zip checkpoint that holds a state dict: an OrderedDict from
// names to tensors rebuilt by torch._utils._rebuild_tensor_v2 over persistent storage ids.
//
// This is not a pickle interpreter. It knows the opcodes such a file uses (protocols 2 to 4)
// and exactly these globals: collections.OrderedDict, torch._utils._rebuild_tensor_v2 and the
// float and long storage types. Any other opcode, global or call is refused with a
// CheckpointError before anything is built from it; nothing is imported or run. Lengths are
// checked against the bytes left, memo references against the memo, and the number of values
// is bounded, so hostile input ends in an error, never in a crash, a loop or a large allocation.
std::vector<PickledTensor> readTorchStateDict(std::span<const std::uint8_t> pickle);

}  // namespace murmly

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/compute/TensorDType.h"

namespace murmly {

// One tensor's entry in a safetensors header: where its bytes lie in the data section.
struct SafetensorsEntry {
  TensorDType dtype = TensorDType::f32;
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // offsets from the start of the data section
  std::size_t end = 0;
};

// A checked safetensors header.
struct SafetensorsHeader {
  std::map<std::string, SafetensorsEntry, std::less<>> entries;
  std::map<std::string, std::string, std::less<>> metadata;
  std::size_t dataStart = 0;  // 8 + header length
};

// A safetensors file mapped read-only. The header is checked completely before anything is
// handed out: its length against the file, its JSON, every dtype and shape, and that the
// tensors' byte ranges tile the data section exactly. Errors are SafetensorsError texts that
// start with `label` (the artifact's or model's name).
class SafetensorsFile {
 public:
  static std::shared_ptr<const SafetensorsFile> open(const std::filesystem::path& path,
                                                     const std::string& label);
  // Checks the header of a whole file's bytes; throws SafetensorsError.
  static SafetensorsHeader parseHeader(std::span<const std::uint8_t> bytes,
                                       const std::string& label);

  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  const std::map<std::string, SafetensorsEntry, std::less<>>& entries() const {
    return header_.entries;
  }
  const std::map<std::string, std::string, std::less<>>& metadata() const {
    return header_.metadata;
  }
  // The bytes of one entry.
  const std::uint8_t* data(const SafetensorsEntry& entry) const {
    return base_ + header_.dataStart + entry.begin;
  }

 private:
  SafetensorsFile() = default;
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  SafetensorsHeader header_;
};

}  // namespace murmly

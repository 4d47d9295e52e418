#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/compute/TensorDType.h"

namespace murmly {

// Writes a safetensors file tensor by tensor, so that a large model never sits in memory whole.
// The names, dtypes and shapes are declared up front (the header comes first, padded with
// spaces so that data starts on an 8-byte boundary); then each tensor's bytes are written in
// the declared order. finish() checks that every tensor was written and flushes the file to
// disk. The file is written where it is asked to be: callers write into a temporary name or
// folder and rename it into place. Failures throw FileError, or std::logic_error for a tensor
// out of order or of the wrong size.
class SafetensorsWriter {
 public:
  struct Spec {
    std::string name;
    TensorDType dtype = TensorDType::f32;
    std::vector<std::size_t> shape;
  };

  SafetensorsWriter(const std::filesystem::path& path, std::vector<Spec> specs,
                    const std::map<std::string, std::string>& metadata = {});
  ~SafetensorsWriter();
  SafetensorsWriter(const SafetensorsWriter&) = delete;
  SafetensorsWriter& operator=(const SafetensorsWriter&) = delete;

  void write(const std::string& name, std::span<const std::uint8_t> bytes);
  template <class T>
  void write(const std::string& name, const std::vector<T>& values) {
    write(name, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)});
  }
  void finish();

 private:
  std::filesystem::path path_;
  std::vector<Spec> specs_;
  std::size_t next_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace murmly

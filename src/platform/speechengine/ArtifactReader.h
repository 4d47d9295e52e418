#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

class SafetensorsFile;
struct SafetensorsEntry;

// Reads one artifact directory (config.json + model.safetensors) and checks it piece by piece:
// each config key as it is read, each tensor as it is expected. The first problem throws a
// ModelLoadError naming the artifact and the key or tensor. Only expected tensors end up in the
// Weights.
class ArtifactReader {
 public:
  ArtifactReader(const std::filesystem::path& folder, std::string artifact,
                 const std::string& kind);
  ~ArtifactReader();

  std::size_t positiveInteger(const char* key) const;
  double number(const char* key) const;
  std::string text(const char* key) const;
  bool boolean(const char* key) const;
  std::vector<std::size_t> integers(const char* key) const;

  // A float tensor of exactly this shape (F32, or F16 widened).
  void expectFloat(const std::string& name, const std::vector<std::size_t>& shape);
  // A linear or pointwise-conv weight of this true shape, in the encoding the quantisation
  // names, joined with its `.scale` tensor.
  void expectWeight(const std::string& name, const std::vector<std::size_t>& shape,
                    EncoderQuantization quantization, std::size_t groupSize);

  Weights finish() &&;

  [[noreturn]] void fail(const std::string& what) const;

 private:
  const SafetensorsEntry& entry(const std::string& name, TensorDType dtype,
                                const std::vector<std::size_t>& shape) const;
  const float* floatData(const SafetensorsEntry& entry);
  const nlohmann::json& key(const char* name) const;

  std::string artifact_;
  nlohmann::json config_;
  std::shared_ptr<const SafetensorsFile> file_;
  std::map<std::string, TensorView, std::less<>> tensors_;
  std::vector<std::vector<float>> owned_;
};

std::string shapeText(const std::vector<std::size_t>& shape);

}  // namespace murmly

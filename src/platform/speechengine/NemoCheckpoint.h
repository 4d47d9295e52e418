#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/speechengine/TorchPickle.h"

namespace murmly {

// The model a checkpoint must describe for this engine to run it. The values of the public
// Parakeet TDT 0.6B v3 are the default; tests pass those of a tiny checkpoint.
struct NemoArchitecture {
  int layers = 24;
  int dModel = 1024;
  int heads = 8;
  int convKernel = 9;
  int vocabulary = 8192;
  std::vector<int> durations{0, 1, 2, 3, 4};
};

// The values of model_config.yaml the conversion uses, each checked against what the engine
// runs.
struct NemoModelConfig {
  int features = 128;
  int layers = 0;
  int dModel = 0;
  int heads = 0;
  int ffDim = 0;
  int convKernel = 0;
  int subsamplingChannels = 0;
  int predHidden = 0;
  int predLayers = 0;
  int jointHidden = 0;
  int vocabulary = 0;
  std::vector<int> durations;
  std::string tokenizerModel;  // the tar member of the SentencePiece model
};

// A NeMo checkpoint (.nemo): a plain tar holding model_config.yaml, model_weights.ckpt (a
// PyTorch zip checkpoint of stored entries: data.pkl and one raw storage per tensor) and the
// SentencePiece tokenizer.model. Opening reads the tar's and the zip's directories, the config
// and the pickle; tensors are read one at a time, each storage checked against its CRC-32, so
// memory stays at the size of the largest tensor. Every problem is a CheckpointError that
// names the file and what is wrong.
class NemoCheckpoint {
 public:
  static std::unique_ptr<NemoCheckpoint> open(const std::filesystem::path& path, const NemoArchitecture& expected);
  ~NemoCheckpoint();
  NemoCheckpoint(const NemoCheckpoint&) = delete;
  NemoCheckpoint& operator=(const NemoCheckpoint&) = delete;

  const NemoModelConfig& config() const { return config_; }
  const std::map<std::string, PickledTensor>& tensors() const { return tensors_; }
  // The id → piece table of tokenizer.model, in id order.
  const std::vector<std::string>& pieces() const { return pieces_; }

  // The float32 elements of one tensor, checked to have `shape`.
  std::vector<float> readFloats(const std::string& name, const std::vector<std::size_t>& shape) const;

 private:
  struct Entry {
    std::uint64_t offset = 0;  // in the .nemo file
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  NemoCheckpoint() = default;
  std::string readRange(std::uint64_t offset, std::uint64_t size) const;
  std::string readEntry(const Entry& entry, const std::string& what) const;

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
  NemoModelConfig config_;
  std::map<std::string, PickledTensor> tensors_;
  std::map<std::string, Entry> storages_;  // by storage key
  std::vector<std::string> pieces_;
};

// Parses and checks model_config.yaml against `expected` (exposed for tests). Throws
// CheckpointError.
NemoModelConfig parseNemoModelConfig(const std::string& yaml, const NemoArchitecture& expected);

// The pieces of a SentencePiece ModelProto, in id order (exposed for tests). Throws
// CheckpointError.
std::vector<std::string> readSentencePiecePieces(const std::string& proto);

}  // namespace murmly
